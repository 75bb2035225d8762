"""The service terminating TLS itself (--tls-cert/--tls-key): real clients (curl, openssl s_client,
Python's ssl) against the real binary with certificates of a throw-away CA made with openssl."""

import hashlib
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess

import pytest

from test_replicas import wait_for
from tls_pki import make_pki, server_certificate
from web_service import WebService, free_port


@pytest.fixture
def pki(tmp_path):
    return make_pki(tmp_path / "pki")


def _start(binary, workdir, pki, *extra):
    port = free_port()
    service = WebService(binary, str(workdir), "--web", "internal", "--listen", f"127.0.0.1:{port}",
                         "--tls-cert", pki["cert"], "--tls-key", pki["key"], *extra, port=port, tls_ca=pki["ca"])
    return service.wait_ready()


def _curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, text=True, timeout=30)


def _served_fingerprint(port, ca):
    """SHA-256 of the certificate a new connection is shown."""
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


def _file_fingerprint(pem_path):
    with open(pem_path) as f:
        leaf = f.read().split("-----END CERTIFICATE-----")[0] + "-----END CERTIFICATE-----\n"
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(leaf)).hexdigest()


def test_https_serves_health_and_the_api_with_https_links(binary, workdir, pki):
    service = _start(binary, workdir, pki)
    try:
        port = service.port
        # curl trusts only the root: the intermediate must come from the service's chain.
        r = _curl("-D", "-", "--cacert", pki["ca"], f"https://localhost:{port}/health")
        assert r.returncode == 0, r.stderr
        head, body = r.stdout.split("\n\n", 1)  # text mode: lines end in "\n"
        assert head.startswith("HTTP/1.1 200"), head
        assert "strict-transport-security: max-age=31536000" in head.lower()
        assert json.loads(body) == {"status": "ok", "version": "2.0.0"}

        r = _curl("--cacert", pki["ca"], "-H", "Content-Type: application/json",
                  "-d", '{"username":"alice.smith:red-blue.duvo","server_addr":"127.0.0.1:1"}',
                  f"https://localhost:{port}/api/auth/init")
        assert r.returncode == 0, r.stderr
        answer = json.loads(r.stdout)
        assert answer["verify_url"].startswith(f"https://localhost:{port}/verify/"), answer
        # The links printed at start lead to the HTTPS service too.
        assert f"https://127.0.0.1:{port}/?token={service.token}" in service.stdout()
        assert "http://127.0.0.1" not in service.stdout()

        # ALPN: a client offering h2 first is given HTTP/1.1.
        context = ssl.create_default_context(cafile=pki["ca"])
        context.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                assert tls.selected_alpn_protocol() == "http/1.1"
                assert tls.version() == "TLSv1.3"

        # The Host check holds over TLS as over plain HTTP.
        r = _curl("-o", "/dev/null", "-w", "%{http_code}", "--cacert", pki["ca"], "-H", "Host: rebind.example",
                  f"https://localhost:{port}/health")
        assert r.stdout == "421", (r.stdout, r.stderr)

        # Plain HTTP on the HTTPS port gets no HTTP answer, and the service goes on.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            raw.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert not raw.recv(4096).startswith(b"HTTP/")
        assert service.get("/health")[0] == 200
    finally:
        service.stop()


def test_old_protocols_wrong_names_and_strange_cas_fail_in_the_client(binary, workdir, pki):
    service = _start(binary, workdir, pki)
    try:
        port = service.port

        def s_client(*args):
            return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                                   "-CAfile", pki["ca"], "-verify_return_error", *args],
                                  input="", capture_output=True, text=True, timeout=30)

        for version, accepted in (("-tls1_3", True), ("-tls1_2", True), ("-tls1_1", False), ("-tls1", False)):
            # SECLEVEL=0 lets the client offer the old versions at all: the refusal is the service's.
            r = s_client(version, "-cipher", "DEFAULT@SECLEVEL=0")
            if accepted:
                assert r.returncode == 0 and "Verify return code: 0 (ok)" in r.stdout, (version, r.stdout, r.stderr)
            else:
                assert r.returncode != 0, (version, r.stdout)
                assert "Cipher is (NONE)" in r.stdout or "alert" in r.stderr, (version, r.stdout, r.stderr)

        cases = [
            ("a name the certificate does not hold",
             ["--cacert", pki["ca"], "--resolve", f"wrong.example:{port}:127.0.0.1", f"https://wrong.example:{port}/health"]),
            ("a CA the service's certificate does not come from",
             ["--cacert", pki["stranger_ca"], f"https://localhost:{port}/health"]),
            ("no CA at all (the system's)", [f"https://localhost:{port}/health"]),
        ]
        for name, args in cases:
            r = _curl(*args)
            assert r.returncode == 60, (name, r.returncode, r.stderr)  # peer certificate cannot be verified
        assert service.get("/health")[0] == 200
    finally:
        service.stop()


def test_sighup_serves_a_renewed_certificate_to_new_connections_only(binary, workdir, pki):
    service = _start(binary, workdir, pki)
    try:
        port = service.port
        old = _file_fingerprint(pki["cert"])
        assert _served_fingerprint(port, pki["ca"]) == old
        kept = http.client.HTTPSConnection("localhost", port, timeout=20,
                                           context=ssl.create_default_context(cafile=pki["ca"]))
        kept.request("GET", "/health")
        first = kept.getresponse()
        assert first.status == 200 and first.getheader("Connection", "").lower() != "close"
        first.read()
        kept_socket = kept.sock

        # A renewal: the same paths get a new certificate and key, then SIGHUP.
        new_cert, new_key = server_certificate(pki["dir"], "renewed", ["localhost", "127.0.0.1"])
        shutil.copyfile(new_cert, pki["cert"])
        shutil.copyfile(new_key, pki["key"])
        new = _file_fingerprint(pki["cert"])
        assert new != old
        service.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: _served_fingerprint(port, pki["ca"]) == new,
                 "new connections to be shown the renewed certificate", 20)

        # The connection opened before the reload goes on with its session.
        kept.request("GET", "/health")
        again = kept.getresponse()
        assert again.status == 200 and json.loads(again.read())["status"] == "ok"
        assert kept.sock is kept_socket
        assert hashlib.sha256(kept.sock.getpeercert(binary_form=True)).hexdigest() == old
        kept.close()

        # A renewal that cannot be used (a key of another certificate): the renewed pair stays,
        # /health says why, and a later good reload clears it.
        stray_cert, stray_key = server_certificate(pki["dir"], "stray", ["localhost"])
        shutil.copyfile(stray_key, pki["key"])
        service.proc.send_signal(signal.SIGHUP)

        def reload_error():
            status, body = service.get("/health")
            return status == 200 and json.loads(body).get("tls", {}).get("reload_error")

        wait_for(reload_error, "/health to report the failed reload", 20)
        health = json.loads(service.get("/health")[1])
        assert health["status"] == "ok" and health["version"] == "2.0.0"
        assert "does not match the certificate" in health["tls"]["reload_error"]
        assert _served_fingerprint(port, pki["ca"]) == new
        assert "TLS certificate not reloaded" in service.stderr()

        shutil.copyfile(new_key, pki["key"])
        service.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "tls" not in json.loads(service.get("/health")[1]), "a good reload to clear the report", 20)
        assert service.proc.poll() is None
    finally:
        service.stop()


def test_option_and_file_errors_stop_the_start(run, workdir, pki):
    d = pki["dir"]
    loose_key = os.path.join(d, "loose.key")
    shutil.copyfile(pki["key"], loose_key)
    os.chmod(loose_key, 0o644)
    _, other_key = server_certificate(d, "other", ["localhost"])
    not_pem = os.path.join(d, "not.pem")
    with open(not_pem, "w") as f:
        f.write("this is not a certificate\n")
    missing = os.path.join(d, "missing.pem")
    encrypted_key = os.path.join(d, "encrypted.key")
    subprocess.run(["openssl", "pkey", "-in", pki["key"], "-aes256", "-passout", "pass:secret", "-out", encrypted_key],
                   check=True, capture_output=True, timeout=60)
    os.chmod(encrypted_key, 0o600)
    cases = [
        ("certificate without key", ["--tls-cert", pki["cert"]], 2, "option --tls-cert needs --tls-key"),
        ("key without certificate", ["--tls-key", pki["key"]], 2, "option --tls-key needs --tls-cert"),
        ("certificate file missing", ["--tls-cert", missing, "--tls-key", pki["key"]], 1,
         f"Cannot read the TLS certificate {missing}: No such file or directory"),
        ("key file missing", ["--tls-cert", pki["cert"], "--tls-key", missing], 1,
         f"Cannot read the TLS key {missing}: No such file or directory"),
        ("not a certificate", ["--tls-cert", not_pem, "--tls-key", pki["key"]], 1,
         f"The TLS certificate {not_pem} holds no usable PEM certificate"),
        ("encrypted key (no one to ask for its passphrase)", ["--tls-cert", pki["cert"], "--tls-key", encrypted_key], 1,
         f"The TLS key {encrypted_key} holds no usable PEM private key"),
        ("key of another certificate", ["--tls-cert", pki["cert"], "--tls-key", other_key], 1,
         f"The TLS key {other_key} does not match the certificate {pki['cert']}"),
        ("key readable by others", ["--tls-cert", pki["cert"], "--tls-key", loose_key], 1,
         f"may be read by group or others (mode 0644): restrict it with chmod 600 {loose_key}"),
    ]
    for name, args, code, message in cases:
        port = free_port()
        r = run("--web", "internal", "--listen", f"127.0.0.1:{port}", *args)
        assert r.rc == code, (name, r.rc, r.stderr)
        assert message in r.stderr, (name, r.stderr)
        assert "Starting HTTP server" not in r.stdout, name


def test_connections_that_never_finish_the_handshake_make_room_for_new_clients(binary, workdir, pki):
    # 128 descriptors: the service caps its connections at 64. Two hundred clients that connect and
    # never say a word hold every place; a new client is served all the same, because a connection
    # waiting for its handshake is an idle one and the first to go.
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

    port = free_port()
    service = WebService(binary, str(workdir), "--web", "internal", "--listen", f"127.0.0.1:{port}",
                         "--tls-cert", pki["cert"], "--tls-key", pki["key"], port=port, tls_ca=pki["ca"],
                         preexec_fn=few_descriptors).wait_ready()
    silent = []
    try:
        for _ in range(200):
            silent.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        status, body = service.get("/health")
        assert status == 200 and json.loads(body)["status"] == "ok"
        # Most of the silent ones were closed to make that room.
        def closed(s):
            s.setblocking(False)
            try:
                return s.recv(1) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True

        wait_for(lambda: sum(closed(s) for s in silent) >= 100, "the silent connections to be closed", 20)
        assert service.proc.poll() is None
    finally:
        for s in silent:
            s.close()
        service.stop()
