"""The real web service against hostile surroundings: a log reader that goes away, core dumps, an
oversized trailer, and a flood of refused requests; each over plain HTTP and over the service's own
TLS."""

import os
import re
import select
import socket
import ssl
import subprocess
import time
import urllib.request

import pytest

from tls_pki import make_pki
from web_service import TOKEN_RE, free_port, read_text, wait_for_output


class Transport:
    """Plain HTTP, or HTTPS with the service's own certificate (made in the test's directory)."""

    def __init__(self, tls, workdir):
        self.tls = tls
        self.args = []
        self.context = None
        if tls:
            pki = make_pki(os.path.join(workdir, "pki"))
            self.args = ["--tls-cert", pki["cert"], "--tls-key", pki["key"]]
            self.context = ssl.create_default_context(cafile=pki["ca"])

    def url(self, port, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{port}{path}"

    def connect(self, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        return self.context.wrap_socket(raw, server_hostname="127.0.0.1") if self.tls else raw


@pytest.fixture(params=[False, True], ids=["http", "https"])
def transport(request, workdir):
    return Transport(request.param, str(workdir))


def _health(port, transport):
    with urllib.request.urlopen(transport.url(port, "/health"), timeout=10, context=transport.context) as resp:
        return resp.status


def _start_with_stderr_pipe(binary, workdir, port, transport):
    proc = subprocess.Popen(
        [binary, "--web", "internal", "--listen", f"127.0.0.1:{port}", *transport.args],
        cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = b""
    deadline = time.time() + 20
    while time.time() < deadline and b"WEB_SERVER_START" not in seen:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            seen += os.read(proc.stderr.fileno(), 65536)
    token = TOKEN_RE.search(seen.decode("utf-8", "replace")).group(1)
    for _ in range(100):
        try:
            if _health(port, transport) == 200:
                break
        except OSError:
            time.sleep(0.05)
    return proc, token


def test_a_closed_log_pipe_does_not_end_the_service(binary, workdir, transport):
    port = free_port()
    proc, _ = _start_with_stderr_pipe(binary, str(workdir), port, transport)
    try:
        proc.stderr.close()  # the reader of standard error goes away
        for _ in range(5):  # each refusal writes an audit line to the closed pipe
            req = urllib.request.Request(transport.url(port, "/api/generate"), data=b"{}", method="POST")
            try:
                urllib.request.urlopen(req, timeout=10, context=transport.context)
            except urllib.error.HTTPError as e:
                assert e.code == 401
        # The refusal is written a moment after its answer, to standard error first and then to the file:
        # once the file has it, the write to the closed pipe is behind the service.
        wait_for_output(lambda: read_text(os.path.join(str(workdir), "log", "orv42", "audit.log")),
                        "API: POST /api/generate from 127.0.0.1 - Status: 401")
        assert proc.poll() is None
        assert _health(port, transport) == 200
        # Browsers are told to keep to HTTPS only by a service that speaks it.
        with urllib.request.urlopen(transport.url(port, "/health"), timeout=10, context=transport.context) as resp:
            assert resp.headers.get("Strict-Transport-Security") == ("max-age=31536000" if transport.tls else None)
    finally:
        proc.kill()
        proc.wait()


def test_no_core_dumps_and_an_oversized_trailer_ends_only_its_connection(binary, workdir, transport):
    port = free_port()
    proc, _ = _start_with_stderr_pipe(binary, str(workdir), port, transport)
    try:
        with open(f"/proc/{proc.pid}/limits") as f:
            core = [line for line in f if line.startswith("Max core file size")][0]
        assert re.search(r"Max core file size\s+0\s+0\s", core), core
        trailer = b"X-Big: " + b"a" * 65536 + b"\r\n\r\n"
        with transport.connect(port) as s:
            s.sendall(b"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"1\r\na\r\n0\r\n" + trailer)
            answer = s.recv(4096)
        assert answer.startswith(b"HTTP/1.1 431"), answer[:80]
        assert proc.poll() is None
        assert _health(port, transport) == 200
    finally:
        proc.kill()
        proc.wait()
