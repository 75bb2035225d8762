"""What a stranger can do with only the routes that need no access token, against the real binary.

Each test sends the requests an attacker would send and checks that the service keeps serving, keeps
every other server's keys, keeps its stores and logs bounded, and that no single address can lock
others out of logins and set-ups.
"""

import glob
import hashlib
import http.client
import json
import multiprocessing
import os
import resource
import socket
import subprocess
import threading
import time

import pytest

from cluster import ClusterService, cluster_mode
from test_web_face import admitted_argon2_runs
from web_service import WebService, free_port, wait_for_output

PROOF = "ab" * 32
SECRET = "correct horse battery staple"
CLUSTER = cluster_mode()
# Tests that start processes of their own, or look at one process's files and limits, run against one
# process only; the run with ORV42_E2E_CLUSTER=1 aims the others at two replicas behind one address.
one_process = pytest.mark.skipif(CLUSTER, reason="starts and inspects processes of its own")


@pytest.fixture
def service(binary, workdir):
    """One process; with ORV42_E2E_CLUSTER=1 two replicas on a shared store behind one address, so that
    consecutive requests of a test land on different replicas."""
    s = (ClusterService(binary, workdir) if CLUSTER else WebService(binary, str(workdir))).wait_ready()
    yield s
    s.stop()


def call(s, method, path, body=None, access=False, headers=None, source="127.0.0.1", timeout=30):
    """One request on its own connection from the given loopback source address."""
    sent = dict(headers or {})
    if body is not None:
        sent.setdefault("Content-Type", "application/json")
    if access:
        sent["X-Access-Token"] = s.token
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=data, headers=sent)
        resp = conn.getresponse()
        text = resp.read().decode("utf-8")
        retry_after = resp.getheader("Retry-After")
    finally:
        conn.close()
    try:
        reply = json.loads(text)
    except ValueError:
        reply = text
    return resp.status, reply, retry_after


def bearer_tag(value):
    return "sha256:" + hashlib.sha256(value.encode()).hexdigest()[:12]


def audit_log(workdir):
    """The audit trail under the working directory (on a cluster every replica's, one after the other)."""
    paths = sorted(glob.glob(os.path.join(str(workdir), "**", "log", "orv42", "audit.log"), recursive=True))
    assert paths, f"no audit trail under {workdir}"
    text = ""
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def wait_for_audit_log(workdir, expected, what=None):
    """The audit trail under the working directory once `expected` holds for it (see wait_for_output):
    refusals are written a moment after their answers."""
    return wait_for_output(lambda: audit_log(workdir), expected, what)


def stored_registration(s, workdir, server_id):
    """A server's registration as the service keeps it: in the token file, or on a cluster in the shared
    store (read through the operator's list)."""
    if CLUSTER:
        status, listed, _ = call(s, "GET", "/api/server/list", access=True)
        assert status == 200, listed
        return next(r for r in listed if r["server_id"] == server_id)
    with open(os.path.join(str(workdir), "data", "orv42", "tokens.json")) as f:
        return json.load(f)["servers"][server_id]


def start_setup(s, access=False, source="127.0.0.1"):
    status, reply, _ = call(s, "POST", "/api/server/setup", {"address": "10.0.0.5:7000"}, access=access, source=source)
    assert status == 200, reply
    return reply["code"], reply["register_url"].rsplit("&token=", 1)[1], reply["register_url"]


def map_lines(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for _ in f)


def _hold_polls(port, code, count, ready, release):
    """Opens count connections, each sending a poll for the code, and holds them until released."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    body = json.dumps({"code": code}).encode()
    request = (b"POST /api/server/poll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    held = []
    for _ in range(count):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(request)
            held.append(c)
        except OSError:
            break
    ready.put(len(held))
    release.wait(120)
    for c in held:
        c.close()


# ---- 1: the service never stops accepting, and its memory map stays flat ---------------------------------------

@pytest.mark.skipif(CLUSTER, reason="measures one process's memory map and connection limit")
def test_thousands_of_waiting_polls_keep_the_map_flat_and_the_service_accepting(service):
    s = service
    code, _, _ = start_setup(s)
    # Two helper processes hold up to 10,000 connections each (20,000 in all where the descriptor limit
    # allows; the service itself holds at most 10,000 and makes room for the rest).
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    per_process = max(100, min(10000, hard - 200))
    ctx = multiprocessing.get_context("fork")
    ready, release = ctx.Queue(), ctx.Event()
    workers = [ctx.Process(target=_hold_polls, args=(s.port, code, per_process, ready, release)) for _ in range(2)]
    for w in workers:
        w.start()
    try:
        opened = sum(ready.get(timeout=180) for _ in workers)
        assert opened >= min(2000, per_process), f"only {opened} connections could be opened"
        lines = map_lines(s.proc.pid)
        assert lines < 2000, f"{lines} memory maps with {opened} connections open"
        # New clients are still accepted while all those connections are held.
        assert call(s, "GET", "/health")[0] == 200
    finally:
        release.set()
        for w in workers:
            w.join(60)
    assert s.proc.poll() is None
    assert call(s, "GET", "/health")[0] == 200
    assert map_lines(s.proc.pid) < 2000


# ---- 2: a registration token cannot take over another server --------------------------------------------------

def test_a_registration_token_neither_names_a_server_nor_registers_twice(service, workdir):
    s = service
    status, victim, _ = call(s, "POST", f"/api/identity/register?token={s.token}",
                             {"type": "server", "proof": "cd" * 32, "device_id": 4242})
    assert status == 200, victim
    victim_id = victim["identity"]["server_id"]
    code, registration_token, _ = start_setup(s)
    takeover = {"code": code, "type": "server", "master_secret": "x" * 16, "device_id": 1000, "server_id": victim_id}
    assert call(s, "POST", f"/api/identity/register?token={registration_token}", takeover)[0] == 401
    # The victim's keys and token are untouched.
    stored = stored_registration(s, workdir, victim_id)
    assert stored["ed25519_private"] and stored["dilithium_private"]
    own = {"code": code, "type": "server", "proof": PROOF, "device_id": 1000}
    assert call(s, "POST", f"/api/identity/register?token={registration_token}", own)[0] == 200
    assert call(s, "POST", f"/api/identity/register?token={registration_token}", own)[0] == 401


# ---- 3, 4: every field a stranger sends is bounded, and so are unregistered tokens ------------------------------

@pytest.mark.parametrize("path,body,error", [
    ("/api/server/store-token", {"server_id": "s" * 1_000_000, "bootstrap_token": "t"}, "Server ID too long"),
    ("/api/server/store-token", {"server_id": "s", "bootstrap_token": "t" * 129}, "Bootstrap token too long"),
    ("/api/server/setup", {"address": "a" * 1_000_000}, "Address too long"),
    ("/api/auth/init", {"username": "a.b:c-d.duvo", "server_addr": "h:1", "server_id": "i" * 1_000_000},
     "Server ID too long"),
    ("/api/auth/init", {"username": "a.b:c-d.duvo" + "x" * 300, "server_addr": "h:1"}, "Username too long"),
    ("/api/server/poll", {"code": "c" * 257}, "Code too long"),
])
def test_long_fields_are_refused_before_anything_is_stored(service, workdir, path, body, error):
    status, reply, _ = call(service, "POST", path, body)
    assert (status, reply) == (400, {"error": error})
    token_file = os.path.join(str(workdir), "data", "orv42", "tokens.json")
    assert not os.path.exists(token_file) or os.path.getsize(token_file) < 10_000


def test_unregistered_tokens_are_bounded_per_address(service):
    s = service
    for i in range(100):
        status, reply, _ = call(s, "POST", "/api/server/store-token", {"server_id": f"made-up-{i}", "bootstrap_token": "t"})
        assert status == 200, (i, reply)
    status, reply, retry = call(s, "POST", "/api/server/store-token", {"server_id": "one-more", "bootstrap_token": "t"})
    assert (status, reply) == (429, {"error": "Too many unregistered tokens from this address"}) and retry
    # Another address still has its places; the operator is never counted.
    assert call(s, "POST", "/api/server/store-token", {"server_id": "other", "bootstrap_token": "t"},
                source="127.0.0.2")[0] == 200
    assert call(s, "POST", "/api/server/store-token", {"server_id": "op", "bootstrap_token": "t"}, access=True)[0] == 200


# ---- 5: links never carry a Host another request sent ---------------------------------------------------------

def test_links_follow_only_the_requests_own_well_formed_host(service):
    s = service
    forged = f"127.0.0.1:{s.port}@attacker.example"
    assert call(s, "GET", "/register-identity?code=x&type=server&id=pending", headers={"Host": forged})[0] == 400
    _, _, url = start_setup(s)
    assert url.startswith(f"http://127.0.0.1:{s.port}/register-identity?code="), url
    status, reply, _ = call(s, "POST", "/api/server/setup", {}, headers={"Host": f"localhost:{s.port}"})
    assert status == 200 and reply["register_url"].startswith(f"http://localhost:{s.port}/"), reply
    for bad in [f"127.0.0.1:{s.port}/x", f"user@127.0.0.1:{s.port}", "127.0.0.1:999999", "127.0.0.1:99999",
                "127.0.0.1:65536", "127.0.0.1:0", "[::1]:70000", "[::1%eth0]:80"]:
        assert call(s, "GET", "/health", headers={"Host": bad})[0] == 400, bad
    assert call(s, "GET", "/health", headers={"Host": "127.0.0.1:65535"})[0] == 200


@one_process
def test_external_mode_links_name_the_port_really_listened_on(binary, workdir):
    for attempt in range(5):
        # Listening on every interface, a port another test took on loopback meanwhile is busy: try another.
        port = free_port()
        s = WebService(binary, str(workdir), "--web", "external", "--listen", f"0.0.0.0:{port}", port=port)
        try:
            s.wait_ready()
            break
        except AssertionError:
            s.stop()
            if "Address already in use" not in s.stderr() or attempt == 4:
                raise
    try:
        _, _, url = start_setup(s)
        assert url.startswith(f"http://127.0.0.1:{port}/register-identity"), url
    finally:
        s.stop()


# ---- 6: waiting requests and callbacks are bounded ------------------------------------------------------------

def test_a_newer_poll_answers_the_superseded_one_at_once(service):
    s = service
    code, _, _ = start_setup(s)
    replies = [None, None]

    def poll(k):
        replies[k] = call(s, "POST", "/api/server/poll", {"code": code})

    polls = [threading.Thread(target=poll, args=(k,)) for k in range(2)]
    for p in polls:
        p.start()
    # Whichever reached the service first is superseded by the other and answers at once, long
    # before a poll's 30-second wait; the newer one goes on waiting.
    deadline = time.monotonic() + 15
    while all(r is None for r in replies) and time.monotonic() < deadline:
        time.sleep(0.05)
    done = [k for k in range(2) if replies[k] is not None]
    assert len(done) == 1, f"answered: {done}"
    assert replies[done[0]][:2] == (200, {"status": "pending"})
    waiting = 1 - done[0]
    assert call(s, "POST", f"/api/identity/register?token={s.token}",
                {"code": code, "type": "server", "proof": PROOF, "device_id": 1000})[0] == 200
    polls[waiting].join(15)
    assert replies[waiting] is not None, "the newest poll did not get the result"
    assert replies[waiting][0] == 200 and replies[waiting][1]["success"] is True
    polls[done[0]].join(5)


def test_one_callback_in_flight_per_login(service):
    s = service
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    accepted = []
    stop = threading.Event()

    def accept_and_ignore():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                pass

    threading.Thread(target=accept_and_ignore, daemon=True).start()
    try:
        user = "ann.lee:maple-ocean.duvo"
        status, login, _ = call(s, "POST", "/api/auth/init",
                                {"username": user, "server_addr": f"127.0.0.1:{listener.getsockname()[1]}"})
        assert status == 200, login
        approve = {"code": login["code"], "proof": PROOF, "username": user}
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(call(s, "POST", "/api/auth/approve", approve)))
                   for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(40)
        assert len(replies) == 20
        assert all(r[0] == 200 for r in replies), replies
        assert len(accepted) == 1, f"{len(accepted)} callbacks were opened for one login"
    finally:
        stop.set()
        for c in accepted:
            c.close()
        listener.close()


# ---- 7, 8: logs carry no bearer values, and strangers' refusals are bounded ------------------------------------

def test_no_code_or_token_reaches_a_log(service, workdir):
    s = service
    code, registration_token, _ = start_setup(s)
    assert call(s, "POST", f"/api/identity/register?token={registration_token}",
                {"code": code, "type": "server", "proof": PROOF, "device_id": 1000})[0] == 200
    user = "ann.lee:maple-ocean.duvo"
    _, login, _ = call(s, "POST", "/api/auth/init", {"username": user, "server_addr": "127.0.0.1:1"})
    call(s, "GET", f"/verify/{login['code']}?user=nobody")
    call(s, "POST", "/api/auth/approve", {"code": login["code"], "proof": PROOF, "username": user})
    # The refused page's line is written a moment after its answer, to standard error and then to the file.
    logs = wait_for_output(lambda: s.stderr() + audit_log(workdir), lambda text: text.count("got=nobody") >= 2,
                           "the refused page's line on standard error and in the audit log")
    for value in (code, registration_token, login["code"]):
        assert value not in logs
    assert bearer_tag(code) in logs and bearer_tag(login["code"]) in logs


@pytest.mark.skipif(CLUSTER, reason="the cap on logged refusals is each process's own")
def test_a_flood_of_refusals_is_capped(service, workdir):
    s = service
    for i in range(1500):
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
        conn.request("GET", f"/verify/junk{i}?user=a")
        conn.getresponse().read()
        conn.close()
    # Written after the answers: the count is read once the cap's thousand lines are there.
    lines = wait_for_audit_log(workdir, lambda text: text.count("VERIFY_ERROR") >= 1000,
                               "the cap's 1000 VERIFY_ERROR lines").count("VERIFY_ERROR")
    assert lines == 1000, lines


# ---- 9, 10, 11: files that are not what they should be ---------------------------------------------------------

@one_process
def test_a_fifo_for_the_token_file_neither_hangs_the_start_nor_stays(binary, workdir):
    data = os.path.join(str(workdir), "data", "orv42")
    os.makedirs(data, mode=0o700)
    os.mkfifo(os.path.join(data, "tokens.json"))
    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert call(s, "POST", "/api/server/store-token", {"server_id": "a", "bootstrap_token": "t"}, access=True)[0] == 200
        assert os.path.isfile(os.path.join(data, "tokens.json"))
        assert any(n.startswith("tokens.json.corrupt-") for n in os.listdir(data))
    finally:
        s.stop()


@pytest.mark.skipif(CLUSTER, reason="plants a file in one process's directory (replicas keep identity files "
                                    "in the store)")
def test_an_identity_file_that_is_a_fifo_is_refused_at_once(service, workdir):
    s = service
    store = os.path.join(str(workdir), "data", "identities")
    os.makedirs(store, mode=0o700, exist_ok=True)
    os.mkfifo(os.path.join(store, "planted.enc.json"))
    status, reply, _ = call(s, "POST", "/api/identity/load", {"filename": "planted.enc.json", "passphrase": "p"},
                            access=True, timeout=15)
    assert status >= 400, reply
    assert call(s, "GET", "/health")[0] == 200


@pytest.mark.skipif(CLUSTER, reason="breaks one process's token file (replicas keep the token database in "
                                    "the store)")
def test_a_failed_save_answers_500_and_shows_on_health(service, workdir):
    s = service
    token_file = os.path.join(str(workdir), "data", "orv42", "tokens.json")
    assert call(s, "POST", "/api/server/store-token", {"server_id": "a", "bootstrap_token": "t"}, access=True)[0] == 200
    # A directory where the file belongs: the rename of every save fails.
    os.remove(token_file)
    os.makedirs(os.path.join(token_file, "in-the-way"))
    status, reply, _ = call(s, "POST", "/api/server/store-token", {"server_id": "b", "bootstrap_token": "t"}, access=True)
    assert (status, reply) == (500, {"error": "Could not save the token file"})
    status, health, _ = call(s, "GET", "/health")
    assert status == 200 and health["status"] == "degraded" and "last_save_error" in health, health
    os.rmdir(os.path.join(token_file, "in-the-way"))
    os.rmdir(token_file)
    assert call(s, "POST", "/api/server/store-token", {"server_id": "c", "bootstrap_token": "t"}, access=True)[0] == 200
    assert call(s, "GET", "/health")[1] == {"status": "ok", "version": "2.0.0"}
    with open(token_file) as f:
        assert set(json.load(f)["bootstrap_tokens"]) == {"a", "b", "c"}


# ---- 12: no zone in a login server's address ------------------------------------------------------------------

@pytest.mark.parametrize("addr", ["[::1%\r\nX-Injected: 1]:80", "[::1%/../x?y#]:80", "[fe80::1%<script>]"])
def test_ipv6_zones_are_refused(service, addr):
    status, reply, _ = call(service, "POST", "/api/auth/init", {"username": "a.b:c-d.duvo", "server_addr": addr})
    assert (status, reply) == (400, {"error": "Invalid server address"})


# ---- Quotas: one address cannot lock others out ---------------------------------------------------------------

def test_one_address_fills_only_its_own_share(service):
    s = service
    for i in range(100):
        assert call(s, "POST", "/api/server/setup", {}, source="127.0.0.2")[0] == 200, i
    status, reply, retry = call(s, "POST", "/api/server/setup", {}, source="127.0.0.2")
    assert (status, reply) == (429, {"error": "Too many pending server setups from this address"}) and retry
    # Another address still sets up a server and starts a login.
    assert call(s, "POST", "/api/server/setup", {}, source="127.0.0.3")[0] == 200
    status, login, _ = call(s, "POST", "/api/auth/init", {"username": "a.b:c-d.duvo", "server_addr": "h:1"},
                            source="127.0.0.3")
    assert status == 200, login


@one_process
def test_behind_a_trusted_proxy_the_quota_follows_the_forwarded_address(binary, workdir):
    port = free_port()
    s = WebService(binary, str(workdir), "--web", "internal", "--trust-proxy", "--listen", f"127.0.0.1:{port}",
                   port=port).wait_ready()
    try:
        def from_client(client, forged="6.6.6.6"):
            return call(s, "POST", "/api/server/setup", {}, headers={"X-Forwarded-For": f"{forged}, {client}"})[0]

        for i in range(100):
            assert from_client("198.51.100.7", forged=f"6.6.6.{i % 250}") == 200, i
        assert from_client("198.51.100.7") == 429
        assert from_client("198.51.100.8") == 200
        assert "198.51.100.7" in audit_log(workdir)
    finally:
        s.stop()


# ---- One service per working directory ------------------------------------------------------------------------

@one_process
def test_a_second_service_in_the_same_directory_stops_and_touches_nothing(binary, workdir):
    first = WebService(binary, str(workdir)).wait_ready()
    try:
        assert call(first, "POST", "/api/server/store-token", {"server_id": "srv-a", "bootstrap_token": "t"})[0] == 200
        port = free_port()
        second = subprocess.run([binary, "--web", "internal", "--listen", f"127.0.0.1:{port}"], cwd=str(workdir),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert second.returncode == 1
        assert (f"❌ Another orv42 web service (pid {first.proc.pid}) is using data/orv42 in this directory; "
                "stop it or start this one in another directory.") in second.stderr.decode()
        assert call(first, "POST", "/api/server/store-token", {"server_id": "srv-b", "bootstrap_token": "t"})[0] == 200
        with open(os.path.join(str(workdir), "data", "orv42", "tokens.json")) as f:
            assert set(json.load(f)["bootstrap_tokens"]) == {"srv-a", "srv-b"}
    finally:
        first.proc.kill()
        first.proc.wait()
    # The kernel dropped the lock with the process: a new start succeeds at once.
    again = WebService(binary, str(workdir)).wait_ready()
    try:
        assert call(again, "GET", "/api/server/token?server_id=srv-a", access=True)[0] == 200
    finally:
        again.stop()


@one_process
def test_the_command_line_beside_a_running_service_only_reads(binary, workdir, terminal):
    from orv42_cli import Session

    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert call(s, "POST", "/api/server/store-token", {"server_id": "srv-a", "bootstrap_token": "t"})[0] == 200
        data = os.path.join(str(workdir), "data", "orv42")
        # A save of the service's that looks half done: only the service may tidy it away.
        in_flight = os.path.join(data, "tokens.json.tmp-0123456789ab")
        with open(in_flight, "w") as f:
            f.write("{}")
        before = {n: os.stat(os.path.join(data, n)).st_mtime_ns for n in os.listdir(data)}
        run = Session(terminal, ["validate"]).finish()
        assert run.status == 0 and "✅ Validation check complete" in run.output
        assert {n: os.stat(os.path.join(data, n)).st_mtime_ns for n in os.listdir(data)} == before
        assert call(s, "GET", "/health")[0] == 200
    finally:
        s.stop()


# ---- The client is the one the connection or the proxy names, counted once ------------------------------------

def raw_exchange(port, data, timeout=10):
    """Sends raw bytes on a connection of its own and returns the answer's status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(data)
        answer = b""
        while b"\r\n" not in answer:
            chunk = c.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


@one_process
def test_a_trailer_cannot_name_another_client(binary, workdir):
    port = free_port()
    s = WebService(binary, str(workdir), "--web", "internal", "--trust-proxy", "--listen", f"127.0.0.1:{port}",
                   port=port).wait_ready()
    try:
        def chunked_setup(n):
            return raw_exchange(port, (
                "POST /api/server/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "X-Forwarded-For: 10.3.3.3\r\nTrailer: X-Forwarded-For\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n"
                f"2\r\n{{}}\r\n0\r\nX-Forwarded-For: 6.6.0.{n}\r\n\r\n").encode())

        for n in range(100):
            assert chunked_setup(n).startswith("HTTP/1.1 200"), n
        assert chunked_setup(100).startswith("HTTP/1.1 429")
        # The refusal names the client it counted; it is written a moment after its answer.
        trail = wait_for_audit_log(workdir, "SERVER_SETUP_ERROR: Too many pending server setups from this address")
        assert "10.3.3.3" in trail and "6.6.0." not in trail
    finally:
        s.stop()


@one_process
def test_ipv4_clients_of_an_ipv6_socket_count_as_their_ipv4_address(binary, workdir):
    port = free_port()
    s = WebService(binary, str(workdir), "--web", "internal", "--listen", f"[::ffff:127.0.0.1]:{port}",
                   port=port).wait_ready()
    try:
        for i in range(100):
            assert call(s, "POST", "/api/server/setup", {}, source="127.0.0.2")[0] == 200, i
        assert call(s, "POST", "/api/server/setup", {}, source="127.0.0.2")[0] == 429
        assert call(s, "POST", "/api/server/setup", {}, source="127.0.0.3")[0] == 200
    finally:
        s.stop()
    port = free_port()
    s = WebService(binary, str(workdir), "--web", "internal", "--trust-proxy", "--listen", f"127.0.0.1:{port}",
                   port=port).wait_ready()
    try:
        def from_client(client):
            return call(s, "POST", "/api/server/setup", {}, headers={"X-Forwarded-For": client})[0]

        for i in range(100):
            assert from_client("::ffff:203.0.113.7") == 200, i
        assert from_client("::ffff:203.0.113.7") == 429
        assert from_client("203.0.113.7") == 429  # the same client, written as IPv4
        assert from_client("::ffff:198.51.100.9") == 200
        assert from_client("::1") == 200
    finally:
        s.stop()


# ---- Request bodies: memory follows the bytes that arrive -----------------------------------------------------

def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


@one_process
def test_an_announced_body_takes_memory_only_as_it_arrives(service):
    s = service
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    # The memory-hard arenas are faulted in just after start: the count starts once they are.
    arenas = admitted_argon2_runs() * 256
    deadline = time.monotonic() + 60
    while resident_mib(s.proc.pid) < arenas and time.monotonic() < deadline:
        time.sleep(0.1)
    assert resident_mib(s.proc.pid) >= arenas, "the arenas were not faulted in within 60 s of the start"
    before = resident_mib(s.proc.pid)
    head = (b"POST /api/server/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n{")
    held = []
    try:
        for _ in range(400):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(head)
            held.append(c)
        # Every connection's announcement has been read once the service answers after them.
        assert call(s, "GET", "/health")[0] == 200
        grown = resident_mib(s.proc.pid) - before
        # 400 MiB announced; what a connection holds is a few KiB (the sanitizers' bookkeeping included).
        assert grown < 120, f"resident memory grew by {grown:.0f} MiB for 400 announced bodies"
    finally:
        for c in held:
            c.close()


@one_process
def test_strangers_bodies_share_one_budget_and_the_operator_is_not_held_to_it(service):
    s = service
    chunk = b" " * (1024 * 1024 - 2048)
    head = (b"POST /api/server/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n")
    held, refused = [], 0
    try:
        # 80 bodies of almost 1 MiB each, none finished: more than the 64 MiB strangers may hold at once.
        for _ in range(80):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=20)
            try:
                c.sendall(head + chunk)
            except OSError:
                refused += 1
                c.close()
                continue
            c.settimeout(0.2)
            try:
                if c.recv(4096).startswith(b"HTTP/1.1 503"):
                    refused += 1
                    c.close()
                    continue
            except socket.timeout:
                pass
            c.settimeout(20)
            held.append(c)
        assert refused > 0 and len(held) >= 60, (refused, len(held))
        # The operator's body is not a stranger's: it is read whole while the budget is spent.
        big = json.dumps({"proof": "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a", "mode": 0,
                          "wordCount": 9}) + " " * (900 * 1024)
        status, reply, _ = call(s, "POST", "/api/generate-with-proof", big.encode(), access=True)
        assert status == 200 and reply["success"] is True, reply
    finally:
        for c in held:
            c.close()
    # Closed connections give their bytes back.
    deadline = time.monotonic() + 30
    while True:
        status, _, _ = call(s, "POST", "/api/server/setup", b"{}" + b" " * (512 * 1024))
        if status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert status == 200, "the budget was not given back when the connections closed"


# ---- Strangers are rate-limited per client --------------------------------------------------------------------

@one_process
def test_each_client_without_the_access_token_has_a_rate_with_a_burst(binary, workdir):
    port = free_port()
    s = WebService(binary, str(workdir), "--rate-limit", "2", "--rate-burst", "20", "--web", "internal",
                   "--listen", f"127.0.0.1:{port}", port=port).wait_ready()
    try:
        started = time.monotonic()
        answers = [call(s, "GET", "/", source="127.0.0.9") for _ in range(60)]
        elapsed = time.monotonic() - started
        ok = sum(1 for status, _, _ in answers if status == 200)
        limited = [(status, reply, retry) for status, reply, retry in answers if status != 200]
        assert ok <= 20 + 2 * elapsed + 1, (ok, elapsed)
        assert limited and all(status == 429 and int(retry) >= 1 for status, _, retry in limited), limited[:3]
        assert limited[0][1] == {"error": "Too many requests from this address - slow down"}
        # Health checks, static files, the operator and other clients are not held back by it.
        assert all(call(s, "GET", "/health", source="127.0.0.9")[0] == 200 for _ in range(30))
        assert all(call(s, "GET", "/static/orv.css", source="127.0.0.9")[0] == 200 for _ in range(30))
        assert all(call(s, "GET", "/", access=True, source="127.0.0.9")[0] == 200 for _ in range(30))
        assert call(s, "GET", "/", source="127.0.0.10")[0] == 200
        # The trail grows with the requests let through, and the refusals are folded. The last request's
        # line comes after every refusal's (each written a moment after its answer).
        trail = wait_for_audit_log(workdir, "API: GET / from 127.0.0.10 - Status: 200")
        assert trail.count("RATE_LIMITED") < 5, trail.count("RATE_LIMITED")
    finally:
        s.stop()


@one_process
def test_invalid_registrations_are_folded_like_every_refusal(service, workdir):
    s = service
    code, token, _ = start_setup(s)
    for _ in range(40):
        status, reply, _ = call(s, "POST", f"/api/identity/register?token={token}",
                                {"code": code, "type": "server", "proof": "zz", "device_id": 1000})
        assert status == 400, reply
    trail = wait_for_audit_log(workdir, "Invalid proof format", "the first refusal of the invalid proofs")
    lines = [line for line in trail.splitlines() if "Invalid proof format" in line]
    assert 1 <= len(lines) <= 2, lines
