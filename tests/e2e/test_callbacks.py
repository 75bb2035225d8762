"""Login servers and the service trust each other: every callback is signed with the service's published
callback key and checked by the example login server (examples/login_server.py); callbacks go over
HTTPS to a login server given as https://host:port, with its certificate checked; and callbacks never go
to link-local, unspecified or multicast addresses, to the service's own listening address, or outside
--callback-allow. The suite runs against one process and against two replicas sharing a store.
"""

import base64
import json
import os
import stat
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey

from cluster import ClusterService
from test_approval_keys import PLAIN, enrol, sign
from test_login_approval import PROOF, USER, LoginServer as RecordingServer
from test_replicas import wait_for
from tls_pki import make_pki, server_certificate
from web_service import WebService, free_port

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import login_server as example  # noqa: E402 - the example lives outside the tests

KEY_FILE = os.path.join("data", "orv42", "callback-key.json")


def callback_key(service):
    status, text = service.request("GET", "/api/callback-key")
    assert status == 200, text
    reply = json.loads(text)
    assert reply["public_key"].startswith("whpk_")
    return reply["public_key"]


def approve(service, code, username=USER, **extra):
    status, text = service.request("POST", "/api/auth/approve", {"code": code, "proof": PROOF, "username": username,
                                                                 **extra})
    return status, json.loads(text)


@pytest.fixture(params=["one process", "two replicas"])
def service(request, binary, workdir):
    s = (WebService(binary, str(workdir)) if request.param == "one process"
         else ClusterService(binary, workdir)).wait_ready()
    yield s
    s.stop()


@pytest.fixture
def servers():
    made = []

    def make(cls, *args, **kw):
        made.append(cls(*args, **kw))
        return made[-1]

    yield make
    for s in made:
        s.close()


def service_url(service):
    return f"http://127.0.0.1:{service.port}"


def test_callbacks_are_signed_with_the_published_key(service, servers):
    key = callback_key(service)
    if isinstance(service, ClusterService):
        # One key for the cluster: every replica publishes the same one.
        keys = {callback_key(r) for r in service.replicas}
        assert keys == {key}, keys
    recorder = servers(RecordingServer)
    code = json.loads(service.request("POST", "/api/auth/init", {"username": USER, "server_addr": recorder.addr,
                                                                 "server_id": "srv-1"})[1])["code"]
    assert approve(service, code)[0] == 200
    call = wait_for(lambda: recorder.calls and recorder.calls[0], "the callback", 30)
    headers = {k.lower(): v for k, v in call["headers"].items()}
    body = call["body"]
    assert json.loads(body)["code"] == code
    assert headers["webhook-signature"].startswith("v1a,")
    assert abs(int(headers["webhook-timestamp"]) - time.time()) < 300
    public = example.public_key_from_text(key)
    assert example.verify_signed(public, headers, body) == headers["webhook-id"]
    # One changed byte anywhere the signature covers, and it no longer verifies.
    changed = [
        ("body", lambda h, b: (h, b[:-2] + (b"X" if b[-2:-1] != b"X" else b"Y") + b[-1:])),
        ("id", lambda h, b: ({**h, "webhook-id": h["webhook-id"][:-1] + ("0" if h["webhook-id"][-1] != "0" else "1")}, b)),
        ("timestamp", lambda h, b: ({**h, "webhook-timestamp": str(int(h["webhook-timestamp"]) + 1)}, b)),
        ("signature", lambda h, b: ({**h, "webhook-signature": "v1a," + base64.b64encode(
            bytes([base64.b64decode(h["webhook-signature"][4:])[0] ^ 1]) + base64.b64decode(
                h["webhook-signature"][4:])[1:]).decode()}, b)),
    ]
    for name, change in changed:
        h, b = change(headers, body)
        with pytest.raises(example.Refused):
            example.verify_signed(public, h, b)
            pytest.fail(f"a callback with a changed {name} verified")
    # The exact bytes verify with the raw library too (nothing of the example's own making).
    signed = f"{headers['webhook-id']}.{headers['webhook-timestamp']}.".encode() + body
    VerifyKey(public).verify(signed, base64.b64decode(headers["webhook-signature"][4:]))
    with pytest.raises(BadSignatureError):
        VerifyKey(public).verify(signed + b" ", base64.b64decode(headers["webhook-signature"][4:]))


def test_the_example_login_server_believes_only_genuine_callbacks(service, servers):
    ls = servers(example.LoginServer, service_url(service))
    started = ls.start_login(USER)
    assert approve(service, started["code"]) == (200, {"success": True, "message": "Authentication successful",
                                                       "verified": False})
    outcome = ls.wait_outcome(started["code"], timeout=30)
    assert outcome and outcome["username"] == USER and outcome["success"] is True

    # Forgeries posted straight to the login server: none is believed.
    code = ls.start_login(USER)["code"]
    body = json.dumps({"code": code, "success": True, "username": USER, "verified": False}).encode()
    stranger = SigningKey.generate()
    cases = [
        ("unsigned", {}, 401),
        ("another key", example.sign_headers(stranger, body), 401),
        ("stale", example.sign_headers(stranger, body, timestamp=int(time.time()) - 3600), 401),
        ("not v1a", {"webhook-id": "msg_1", "webhook-timestamp": str(int(time.time())),
                     "webhook-signature": "v1," + base64.b64encode(b"x" * 32).decode()}, 401),
    ]
    for name, headers, want in cases:
        req = urllib.request.Request(f"http://127.0.0.1:{ls.port}/auth-callback/{code}", data=body, method="POST",
                                     headers={"Content-Type": "application/json", **headers})
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(req, timeout=10)
        assert refused.value.code == want, name
    assert code not in ls.outcomes

    # A genuine callback replayed (same webhook-id) is refused the second time.
    recorder = servers(RecordingServer)
    code = json.loads(service.request("POST", "/api/auth/init", {"username": USER, "server_addr": recorder.addr})[1])["code"]
    assert approve(service, code)[0] == 200
    call = wait_for(lambda: recorder.calls and recorder.calls[0], "the callback", 30)
    headers = {k: v for k, v in call["headers"].items() if k.lower().startswith("webhook-")}

    def replay():
        req = urllib.request.Request(f"http://127.0.0.1:{ls.port}/auth-callback/{code}", data=call["body"],
                                     method="POST", headers={"Content-Type": "application/json", **headers})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    assert (replay(), replay()) == (200, 409)


def test_verified_approvals_carry_their_evidence_and_the_key_is_pinned(service, servers):
    assert enrol(service, PLAIN)[0] == 200
    ls = servers(example.LoginServer, service_url(service))
    code = ls.start_login(PLAIN["user"])["code"]
    addr = ls.server_addr()
    status, reply = approve(service, code, PLAIN["user"], signature=sign(PLAIN, code, addr, ""))
    assert (status, reply["verified"]) == (200, True), reply
    outcome = ls.wait_outcome(code, timeout=30)
    assert outcome["verified"] is True
    assert outcome["approval_key"] == PLAIN["public_key_hex"]
    assert outcome["approval_signature"] == sign(PLAIN, code, addr, "")
    assert outcome["approval_message"].split("\n")[1:] == [code, PLAIN["user"], addr, ""]
    assert ls.pins[PLAIN["user"]] == PLAIN["public_key_hex"]

    # Without a callback the poll hands over the same evidence.
    silent = servers(RecordingServer, status=500)
    code = json.loads(service.request("POST", "/api/auth/init", {"username": PLAIN["user"],
                                                                 "server_addr": silent.addr})[1])["code"]
    status, reply = approve(service, code, PLAIN["user"], signature=sign(PLAIN, code, silent.addr, ""))
    assert status == 200, reply
    result = json.loads(service.request("GET", f"/api/auth/result?code={code}")[1])
    assert result["approval_key"] == PLAIN["public_key_hex"] and result["verified"] is True
    assert result["approval_message"].split("\n")[1:] == [code, PLAIN["user"], silent.addr, ""]

    # The pinned user's approval without the key's evidence is refused by the login server.
    forged = {"code": "c", "success": True, "username": PLAIN["user"], "verified": False}
    with pytest.raises(example.Refused):
        ls.check_evidence("c", forged)


def refused_init(service, server_addr):
    status, text = service.request("POST", "/api/auth/init", {"username": USER, "server_addr": server_addr})
    return status, json.loads(text)


def test_callbacks_never_go_to_refused_addresses(service):
    cases = [
        ("169.254.169.254", "link-local address"),
        ("169.254.169.254:80", "link-local address"),
        ("[fe80::1]:8080", "link-local address"),
        ("[::ffff:169.254.169.254]:80", "link-local address"),
        ("0.0.0.0:8080", "unspecified address"),
        ("[::]:8080", "unspecified address"),
        ("224.0.0.1:8080", "multicast address"),
        ("[ff02::1]:8080", "multicast address"),
    ]
    for addr, why in cases:
        assert refused_init(service, addr) == (400, {"error": f"Server address not allowed: {why}"}), addr
    # Each replica refuses its own listening address.
    for own in service.replicas if isinstance(service, ClusterService) else [service]:
        for addr in (f"127.0.0.1:{own.port}", f"https://127.0.0.1:{own.port}"):
            assert refused_init(own, addr) == (400, {"error": "Server address not allowed: "
                                                              "the service's own listening address"}), addr
    # Another port of the same host is a login server like any other.
    assert refused_init(service, f"127.0.0.1:{free_port()}")[0] == 200


def test_the_allow_list_keeps_callbacks_inside_it(binary, workdir, servers):
    port = free_port()
    recorder = servers(RecordingServer)
    s = WebService(binary, str(workdir), "--web", "internal", "--listen", f"127.0.0.1:{port}",
                   "--callback-allow", "10.0.0.0/8, 2001:db8::/32", port=port).wait_ready()
    try:
        assert refused_init(s, recorder.addr) == (400, {"error": "Server address not allowed: "
                                                                 "outside the allowed callback addresses"})
        assert refused_init(s, "10.1.2.3:8080")[0] == 200
        # A name is checked on the addresses it resolves to, when the callback connects: the approval
        # stands, no callback leaves, and the outcome waits for the poll.
        code = json.loads(s.request("POST", "/api/auth/init", {"username": USER,
                                                               "server_addr": f"localhost:{recorder.port}"})[1])["code"]
        assert approve(s, code)[1]["message"] == "Authentication successful (callback pending)"
        assert json.loads(s.request("GET", f"/api/auth/result?code={code}")[1])["status"] == "approved"
        assert recorder.calls == []
    finally:
        s.stop()
    port = free_port()
    bad = WebService(binary, str(workdir), "--web", "internal", "--listen", f"127.0.0.1:{port}",
                     "--callback-allow", "10.0.0.0/33", port=port)
    assert bad.proc.wait(timeout=30) == 2
    assert "--callback-allow" in bad.stderr() + bad.stdout()


def test_https_callbacks_check_the_certificate(binary, workdir, servers, tmp_path):
    pki = make_pki(tmp_path / "pki")
    wrong_cert = server_certificate(pki["dir"], "elsewhere", ["other.example"])
    outcomes = {}
    for name, ca, tls, host, delivered in [
        ("trusted CA", pki["ca"], (pki["cert"], pki["key"]), "localhost", True),
        ("trusted CA, IP address", pki["ca"], (pki["cert"], pki["key"]), "127.0.0.1", True),
        ("untrusted CA", pki["stranger_ca"], (pki["cert"], pki["key"]), "localhost", False),
        ("wrong host name", pki["ca"], wrong_cert, "localhost", False),
    ]:
        port = free_port()
        cwd = workdir / name.replace(" ", "-").replace(",", "")
        cwd.mkdir()
        s = WebService(binary, str(cwd), "--web", "internal", "--listen", f"127.0.0.1:{port}", "--callback-ca", ca,
                       port=port).wait_ready()
        try:
            ls = servers(example.LoginServer, f"http://127.0.0.1:{port}", tls=tls)
            started = ls.start_login(USER, host=host)
            status, reply = approve(s, started["code"])
            assert status == 200, reply
            got = reply["message"] == "Authentication successful"
            outcomes[name] = (got, started["code"] in ls.outcomes)
        finally:
            s.stop()
    assert outcomes == {"trusted CA": (True, True), "trusted CA, IP address": (True, True),
                        "untrusted CA": (False, False), "wrong host name": (False, False)}


def test_the_callback_key_is_kept(binary, workdir):
    s = WebService(binary, str(workdir)).wait_ready()
    first = callback_key(s)
    assert first in s.stdout()
    s.stop()
    mode = os.stat(KEY_FILE).st_mode
    assert stat.S_IMODE(mode) == 0o600 and stat.S_IMODE(os.stat(os.path.dirname(KEY_FILE)).st_mode) == 0o700
    assert json.load(open(KEY_FILE))["public_key"] == first
    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert callback_key(s) == first
    finally:
        s.stop()


def registered_server(service):
    """A server registered with the access token: its ID and its Ed25519 key (from the operator's list)."""
    status, text = service.request("POST", f"/api/identity/register?token={service.token}",
                                   {"type": "server", "proof": os.urandom(32).hex(), "device_id": 4242})
    assert status == 200, text
    server_id = json.loads(text)["identity"]["server_id"]
    status, text = service.request("GET", f"/api/server/list?token={service.token}")
    assert status == 200, text
    record = next(r for r in json.loads(text) if r["server_id"] == server_id)
    return server_id, SigningKey(base64.b64decode(record["ed25519_private"])[:32])


def signed_init(service, key, body, **sign):
    data = json.dumps(body).encode()
    headers = example.sign_headers(key, data, **sign)
    status, text = service.request("POST", "/api/auth/init", data, headers)
    return status, json.loads(text), headers, data


def test_registered_servers_sign_their_logins(service, servers):
    server_id, key = registered_server(service)
    ls = servers(example.LoginServer, service_url(service), key=key, server_id=server_id)
    started = ls.start_login(USER)
    assert approve(service, started["code"])[0] == 200
    assert ls.wait_outcome(started["code"], timeout=30)["username"] == USER

    body = {"username": USER, "server_addr": ls.server_addr(), "server_id": server_id}
    status, reply, headers, data = signed_init(service, key, body)
    assert status == 200, reply
    # The same request again (same id), and requests that do not hold: 401, nothing stored.
    replayed = service.request("POST", "/api/auth/init", data, headers)
    assert replayed[0] == 401 and "replayed" in json.loads(replayed[1])["error"]
    stranger = SigningKey.generate()
    cases = [
        ("stale", key, body, {"timestamp": int(time.time()) - 400}, "timestamp"),
        ("from the future", key, body, {"timestamp": int(time.time()) + 400}, "timestamp"),
        ("another key", stranger, body, {}, "bad signature"),
        ("unknown server", key, {**body, "server_id": "0" * 32}, {}, "unknown server"),
        ("no server_id", key, {k: v for k, v in body.items() if k != "server_id"}, {}, "server_id missing"),
    ]
    for name, signer, b, extra, why in cases:
        status, reply, _, _ = signed_init(service, signer, b, **extra)
        assert status == 401 and why in reply["error"], (name, reply)
    # The signature covers the body: another callback address under fresh, valid-looking headers
    # signed for the original body is refused.
    data = json.dumps(body).encode()
    headers = example.sign_headers(key, data)
    forged = data.replace(ls.server_addr().encode(), b"127.0.0.1:1")
    assert service.request("POST", "/api/auth/init", forged, headers)[0] == 401
    assert service.request("POST", "/api/auth/init", data, headers)[0] == 200


def test_signed_starts_pass_the_strangers_limits(binary, workdir, servers):
    port = free_port()
    s = WebService(binary, str(workdir), "--web", "internal", "--listen", f"127.0.0.1:{port}",
                   "--rate-limit", "1", "--rate-burst", "3", port=port).wait_ready()
    try:
        server_id, key = registered_server(s)
        body = {"username": USER, "server_addr": f"127.0.0.1:{free_port()}", "server_id": server_id}
        statuses = [s.request("POST", "/api/auth/init", body)[0] for _ in range(6)]
        assert statuses[-1] == 429, statuses
        for _ in range(3):
            status, reply, _, _ = signed_init(s, key, body)
            assert status == 200, reply
        # A signature that does not verify gets no pass: 401, nothing stored.
        status, reply, _, _ = signed_init(s, SigningKey.generate(), body)
        assert status == 401, reply
        # Refused signed starts have a limit of their own (20 at once, then one a second): a stream of
        # them from one address is soon answered 429 before any registration is read. The bound is
        # liveness only: the refill would need minutes to keep up with 200 requests.
        statuses = [signed_init(s, SigningKey.generate(), body)[0] for _ in range(200)]
        assert 429 in statuses and set(statuses) <= {401, 429}, statuses
    finally:
        s.stop()


def test_signed_starts_have_their_own_quota(service, servers):
    server_id, key = registered_server(service)
    body = {"username": USER, "server_addr": f"127.0.0.1:{free_port()}", "server_id": server_id}
    # This address's own share of pending logins runs out; the signed starts of a registered server
    # from the same address do not count against it.
    status = 200
    for _ in range(1001):
        status = service.request("POST", "/api/auth/init", body)[0]
        if status != 200:
            break
    assert status == 429
    status, reply, _, _ = signed_init(service, key, body)
    assert status == 200, reply
