"""The login-approval flow against the real binary, with a real login server that records the
callbacks it receives: start, verification page, approval by proof and by secret, polling, cancel,
and every refusal that matters."""

import hashlib
import http.server
import json
import re
import threading
import time
import urllib.parse
import urllib.request

import pytest

from cluster import ClusterService, cluster_mode
from orv42_e2e import log_line
from web_service import WebService, free_port

USER = "alice.smith:red-blue-green.duvo"
PROOF = "ab" * 32
SECRET = "correct horse battery staple"
# The engine's pepper of SECRET with an empty passphrase (tests/data/vectors/pepper.json).
SECRET_PEPPER = "c374cc6aa1c79ed1667d038c18411ddc217f7bb11d561225bb72167f0f85b751"


class LoginServer:
    """Records every callback; answers with `status` after `delay` seconds, or with `hold` only once the
    test calls release()."""

    def __init__(self, status=200, delay=0.0, hold=False):
        self.status, self.delay, self.calls = status, delay, []
        self.released = threading.Event()
        if not hold:
            self.released.set()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the library's name
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.calls.append({"path": self.path, "headers": dict(self.headers), "body": body})
                outer.released.wait(120)
                time.sleep(outer.delay)
                self.send_response(outer.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # Room for a burst of callbacks: with the library's backlog of 5 the kernel drops
            # connection attempts and the callers retry seconds later.
            request_queue_size = 1024

        self.port = free_port()
        self.httpd = Server(("127.0.0.1", self.port), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def release(self):
        """Lets held callbacks answer."""
        self.released.set()

    def close(self):
        self.release()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def service(binary, workdir):
    """One process; with ORV42_E2E_CLUSTER=1 two replicas on a shared store behind one address, so that
    consecutive requests of a test land on different replicas."""
    s = (ClusterService(binary, workdir) if cluster_mode() else WebService(binary, str(workdir))).wait_ready()
    yield s
    s.stop()


@pytest.fixture
def login_server():
    servers = []

    def make(**kw):
        servers.append(LoginServer(**kw))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


def post(s, path, body, headers=None):
    return s.request("POST", path, body, headers)


def init(s, server_addr, username=USER):
    status, text = post(s, "/api/auth/init", {"username": username, "server_addr": server_addr, "server_id": "srv-1"})
    assert status == 200, text
    return json.loads(text)


def tag(code):
    """How the logs name a login code: never the code itself."""
    return "sha256:" + hashlib.sha256(code.encode()).hexdigest()[:12]


def audit_lines(s, event, text=None):
    return [line for line in (s.stderr() if text is None else text).splitlines() if f"] {event}: " in line]


def wait_for_last_line(s, event, check):
    """The newest `event` line on standard error once `check` holds for it: refusal lines are written a
    moment after the answer."""
    def holds(text):
        lines = audit_lines(s, event, text)
        return bool(lines) and check(lines[-1])

    return audit_lines(s, event, s.wait_for_stderr(holds, f"the last {event} line to pass its check"))[-1]


def test_start_page_approval_and_delivered_callback(service, login_server):
    ls = login_server()
    started = init(service, ls.addr)
    code = started["code"]
    assert re.fullmatch(r"[0-9a-f]{64}", code)
    assert started["expires_in"] == 300 and started["success"] is True
    assert started["verify_url"] == (f"http://127.0.0.1:{service.port}/verify/{code}?user="
                                     + urllib.parse.quote(USER, safe="-._~"))
    status, text = service.get(f"/api/auth/status?code={code}")
    reply = json.loads(text)
    # The seconds left of the login's five minutes (a busy machine may take a while between the calls).
    assert reply["status"] == "pending" and reply["username"] == USER and 240 <= reply["expires_in"] <= 300, reply

    status, page = service.get(urllib.parse.urlsplit(started["verify_url"])._replace(scheme="", netloc="").geturl())
    assert status == 200
    for shown in (code, "alice.smith:red-blue-green.duvo", ls.addr):
        assert shown in page
    assert re.search(r">(299|300)s?<", page) or re.search(r"\b(299|300)s\b", page)

    status, text = post(service, "/api/auth/approve",
                        {"code": code, "proof": PROOF.upper(), "username": USER, "fingerprint": "0123456789abcdef"})
    assert (status, json.loads(text)) == (200, {"success": True, "message": "Authentication successful", "verified": False})
    assert len(ls.calls) == 1
    call = ls.calls[0]
    assert call["path"] == f"/auth-callback/{code}"
    assert call["headers"]["Content-Type"] == "application/json"
    assert call["body"] == json.dumps({"code": code, "success": True, "username": USER, "verified": False},
                                      separators=(",", ":")).encode()
    assert json.loads(service.get(f"/api/auth/status?code={code}")[1]) == {
        "success": True, "status": "expired", "verified": False}
    assert audit_lines(service, "API_AUTH_APPROVE")[-1].endswith(f"Auth approved with callback - user={USER}, code={tag(code)}")


def test_failed_callback_leaves_the_outcome_for_one_poll(service, login_server):
    ls = login_server(status=500)
    code = init(service, ls.addr)["code"]
    approval = {"code": code, "proof": PROOF, "username": USER, "fingerprint": ""}
    status, text = post(service, "/api/auth/approve", approval)
    assert (status, json.loads(text)["message"]) == (200, "Authentication successful (callback pending)")
    assert "callback returned status 500" in audit_lines(service, "API_AUTH_ERROR")[-1]
    assert json.loads(service.get(f"/api/auth/status?code={code}")[1])["status"] == "pending"
    # A second approval finds the slot taken.
    status, text = post(service, "/api/auth/approve", approval)
    assert json.loads(text)["message"] == "Authentication successful (callback pending)"
    wait_for_last_line(service, "API_AUTH_WARNING", lambda line: line.endswith(f"Result channel full - code={tag(code)}"))
    assert json.loads(service.get(f"/api/auth/result?code={code}")[1]) == {
        "status": "approved", "success": True, "username": USER, "verified": False}
    assert json.loads(service.get(f"/api/auth/result?code={code}")[1]) == {"status": "expired", "verified": False}
    assert len(ls.calls) == 2


def test_unreachable_login_server_and_cancel(service):
    code = init(service, f"127.0.0.1:{free_port()}")["code"]
    status, text = post(service, "/api/auth/approve", {"code": code, "proof": PROOF, "username": USER})
    assert json.loads(text)["message"] == "Authentication successful (callback pending)"
    assert json.loads(post(service, "/api/auth/cancel", {"code": code})[1]) == {"success": True}
    assert audit_lines(service, "API_AUTH_CANCEL")[-1].endswith(f"Auth cancelled via API - user={USER}, code={tag(code)}")
    assert json.loads(service.get(f"/api/auth/result?code={code}")[1]) == {"status": "expired", "verified": False}
    before = len(audit_lines(service, "API_AUTH_CANCEL"))
    assert json.loads(post(service, "/api/auth/cancel", {"code": code})[1]) == {"success": True}
    assert len(audit_lines(service, "API_AUTH_CANCEL")) == before


def test_secret_based_approval_sends_the_engines_pepper(service, login_server):
    ls = login_server(status=500)
    started = init(service, ls.addr)
    code = started["code"]
    link = f"/verify/{code}?user=" + urllib.parse.quote(USER)
    status, text = post(service, link, {"master_secret": "12345678", "passphrase": ""})
    assert (status, json.loads(text)) == (400, {
        "success": False, "error": "secret cannot be numbers only - please include letters or symbols"})
    status, text = post(service, link, {"master_secret": SECRET, "passphrase": ""})
    assert (status, json.loads(text)) == (500, {
        "success": False, "error": "Failed to notify VELK server. Please try again."})
    ls.status = 200
    status, text = post(service, link, {"master_secret": SECRET, "passphrase": ""})
    assert (status, json.loads(text)) == (200, {
        "success": True, "message": "Authentication successful! You can close this window.", "verified": False})
    body = json.loads(ls.calls[-1]["body"])
    assert body == {"code": code, "success": True, "username": USER, "pepper": SECRET_PEPPER, "verified": False}
    assert audit_lines(service, "AUTH_INFO")[-1].endswith(f"Knock words derived - user={USER}, count=12")
    assert json.loads(service.get(f"/api/auth/result?code={code}")[1]) == {"status": "expired", "verified": False}
    # The refusal of the numbers-only secret is written a moment after its answer: once it is there, every
    # line of the test is.
    service.wait_for_stderr(f"] AUTH_ERROR: Invalid master secret - {USER}\n")
    out = service.stdout() + service.stderr()
    assert SECRET not in out and SECRET_PEPPER not in out


def test_names_with_reserved_characters_survive_the_link(service, login_server):
    ls = login_server()
    name = "ann lee#1&x+y:a-b-c.duvo"
    started = init(service, ls.addr, username=name)
    path = urllib.parse.urlsplit(started["verify_url"])
    assert " " not in started["verify_url"] and "#" not in started["verify_url"]
    status, page = service.get(path.path + "?" + path.query)
    assert status == 200 and "ann lee#1&amp;x+y:a-b-c.duvo" in page


def test_refusals(service, login_server):
    ls = login_server()
    code = init(service, ls.addr)["code"]
    token = {"X-Access-Token": service.token}
    cases = [
        # (method, path, body, headers, status, reply, audit event and message)
        ("POST", "/api/auth/init", "{", None, 400, {"error": "Invalid request format"}, ("API_AUTH_ERROR", "Invalid request format")),
        ("POST", "/api/auth/init", {"server_addr": ls.addr}, None, 400, {"error": "Username is required"},
         ("API_AUTH_ERROR", "Missing username")),
        ("POST", "/api/auth/init", {"username": "alice", "server_addr": ls.addr}, None, 400,
         {"error": "Username must be in format: firstname.lastname:word1-word2.duvo"},
         ("API_AUTH_ERROR", "Invalid username format")),
        ("POST", "/api/auth/init", {"username": USER}, None, 400, {"error": "Server address is required"},
         ("API_AUTH_ERROR", "Missing server address")),
        ("POST", "/api/auth/init", {"username": USER, "server_addr": "evil.example/steal?x="}, None, 400,
         {"error": "Invalid server address"}, ("API_AUTH_ERROR", "Invalid server address")),
        ("POST", "/api/auth/init", {"username": USER, "server_addr": "user@evil.example"}, None, 400,
         {"error": "Invalid server address"}, None),
        ("POST", "/api/auth/init", {"username": USER, "server_addr": "host:99999"}, None, 400,
         {"error": "Invalid server address"}, None),
        ("GET", "/api/auth/init", None, None, 405, {"error": "Method not allowed"}, None),
        ("GET", "/api/auth/status", None, None, 400, {"error": "Missing code parameter"}, None),
        ("GET", "/api/auth/status?code=nope", None, None, 200, {"success": True, "status": "expired", "verified": False},
         None),
        ("GET", "/api/auth/result", None, None, 400, {"error": "Missing code parameter"}, None),
        ("POST", "/api/auth/result?code=x", {}, None, 405, {"error": "Method not allowed"}, None),
        ("POST", "/api/auth/approve", {"proof": PROOF, "username": USER}, None, 400, {"error": "Missing code"},
         ("API_AUTH_ERROR", "Missing code")),
        ("POST", "/api/auth/approve", {"code": code, "username": USER}, None, 400, {"error": "Missing proof"}, None),
        ("POST", "/api/auth/approve", {"code": code, "proof": PROOF}, None, 400, {"error": "Missing username"}, None),
        ("POST", "/api/auth/approve", {"code": code, "proof": "a" * 63, "username": USER}, None, 400,
         {"error": "Invalid proof format"}, ("API_AUTH_ERROR", "Invalid proof format")),
        ("POST", "/api/auth/approve", {"code": code, "proof": "a" * 62, "username": USER}, None, 400,
         {"error": "Invalid proof length"}, ("API_AUTH_ERROR", "Invalid proof length - got 31, want 32")),
        ("POST", "/api/auth/approve", {"code": "0" * 64, "proof": PROOF, "username": USER}, None, 404,
         {"error": "Invalid or expired code"}, ("API_AUTH_ERROR", "Invalid or expired code")),
        ("POST", "/api/auth/approve", {"code": code, "proof": PROOF, "username": "bob.x:a-b-c.duvo"}, None, 403,
         {"error": "Username mismatch"}, ("API_AUTH_ERROR", f"Username mismatch - expected={USER}, got=bob.x:a-b-c.duvo")),
        ("POST", "/api/auth/cancel", {}, None, 400, {"error": "Missing code"}, None),
        ("POST", "/api/auth/pepper", {"proof": PROOF}, None, 401, {"error": "Unauthorized"}, None),
        ("POST", "/api/auth/pepper", {"proof": PROOF}, token, 501,
         {"message": "Pepper derivation requires additional implementation"}, ("API_AUTH_PEPPER", "Pepper derivation requested")),
        ("POST", "/api/auth/pepper", {"proof": "zz"}, token, 400, {"error": "Invalid proof format"}, None),
        ("GET", "/verify/", None, None, 400, {"error": "Missing authentication code"}, None),
        ("GET", f"/verify/{code}", None, None, 400, {"error": "Missing username parameter"}, None),
        ("POST", f"/verify/{code}?user=bob.x:a-b-c.duvo", {}, None, 403, {"error": "Username mismatch"},
         ("AUTH_ERROR", "Username mismatch")),
    ]
    for method, path, body, headers, status, reply, event in cases:
        data = body.encode() if isinstance(body, str) else body
        got_status, text = service.request(method, path, data, headers)
        assert (got_status, json.loads(text)) == (status, reply), (method, path, body)
        if event:
            service.wait_for_stderr(lambda out: any(f"] {event[0]}: {event[1]}" in line for line in out.splitlines()),
                                    (path, event))
    # Browser links answer with pages and plain text.
    status, page = service.get(f"/verify/{'1' * 64}?user={urllib.parse.quote(USER)}")
    assert status == 404 and "Invalid or expired authentication code" in page and "<html>" in page
    wait_for_last_line(service, "VERIFY_ERROR", lambda line: line.count("Session not found - code=" + tag("1" * 64)) == 1)
    status, page = service.get(f"/verify/{code}?user=bob.x:a-b-c.duvo")
    assert status == 403 and "Username mismatch" in page
    status, text = service.request("PUT", f"/verify/{code}?user={urllib.parse.quote(USER)}", b"")
    assert (status, text) == (405, "Method not allowed\n")


def test_slow_callbacks_hold_no_thread(service, login_server):
    # The callbacks are held until the health and generation requests are answered: within the
    # callbacks' own 10 seconds, which a service whose waiting callbacks held its threads would let
    # run out before answering.
    ls = login_server(hold=True)
    codes = [init(service, ls.addr)["code"] for _ in range(200)]
    results = []

    def approve(code):
        results.append(post(service, "/api/auth/approve", {"code": code, "proof": PROOF, "username": USER})[0])

    threads = [threading.Thread(target=approve, args=(c,)) for c in codes]
    for t in threads:
        t.start()
    deadline = time.time() + 30
    while len(ls.calls) < 200 and time.time() < deadline:
        time.sleep(0.05)
    assert len(ls.calls) == 200  # every approval is waiting on its callback now
    assert service.get("/health")[0] == 200
    status, text = post(service, f"/api/generate-with-proof?token={service.token}",
                         {"proof": PROOF, "mode": 0, "wordCount": 9})
    assert status == 200 and json.loads(text)["success"] is True
    assert results == []  # answered while all two hundred still waited
    ls.release()
    for t in threads:
        t.join()
    assert results == [200] * 200
