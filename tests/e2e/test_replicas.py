"""Two replicas of the real binary on one shared store (Debian's redis-server): a login started on one
and approved on the other, a set-up polled on one and registered on the other, a bootstrap token claimed
once across both, a replica killed in the middle of each flow, the store killed and started again, the
per-address caps counted across replicas, the console's base mnemonic and identity files, one access
token for all (taken on again by replicas whose token lapsed), the store's address from the environment,
a store that cannot be reached and one that does not sync every change."""

import collections
import http.client
import json
import os
import random
import re
import secrets
import signal
import threading
import types
import urllib.parse

import pytest

from cluster import ClusterService, RedisServer
from orv42_e2e import LOG_PREFIX, run_binary
from test_identity_files import FILE as IDENTITY_FILE, IDENTITY
from test_login_approval import PROOF, USER, login_server, tag  # noqa: F401 - login_server is a fixture
from web_service import WebService, free_port, wait_for

POLL_WAIT = 30  # seconds a set-up poll waits before it answers "pending"
STORE_DOWN = (503, {"error": "Store unavailable"})
BASE_PROOF = "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a"  # the base proof of test_web_face
ISSUED = (410, {"error": "Bootstrap token already issued"})

Reply = collections.namedtuple("Reply", "status body retry_after")


@pytest.fixture
def cluster(binary, workdir):
    c = ClusterService(binary, workdir).wait_ready()
    yield c
    c.stop()


def call(target, method, path, body=None, access=False, source="127.0.0.1", timeout=30):
    """One request to `target` (a replica or the cluster's address) on its own connection from a
    loopback source address; `access` adds the access token as the header."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if access:
        headers["X-Access-Token"] = target.token
    data = None if body is None else json.dumps(body).encode()
    conn = http.client.HTTPConnection("127.0.0.1", target.port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        text = resp.read().decode("utf-8")
    finally:
        conn.close()
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = text
    return Reply(resp.status, parsed, resp.getheader("Retry-After"))


def init(target, server_addr, access=False):
    r = call(target, "POST", "/api/auth/init", {"username": USER, "server_addr": server_addr, "server_id": "srv-1"},
             access=access)
    assert r.status == 200, r
    return r.body["code"]


def approve(target, code):
    return call(target, "POST", "/api/auth/approve", {"code": code, "proof": PROOF, "username": USER})[:2]


def start_setup(target):
    """A set-up without the access token: its code and the registration token of its register_url."""
    r = call(target, "POST", "/api/server/setup", {"address": "10.0.0.5:7000"})
    assert r.status == 200, r
    return r.body["code"], r.body["register_url"].rsplit("&token=", 1)[1]


def register_with_code(target, code, registration_token):
    r = call(target, "POST", f"/api/identity/register?token={registration_token}",
             {"code": code, "type": "server", "proof": PROOF, "device_id": 1000})
    assert r.status == 200, r
    return r.body["identity"]["server_id"]


def register_server(target):
    """A proof-road server registration with the access token; returns the server ID."""
    r = call(target, "POST", "/api/identity/register", {
        "type": "server", "proof": secrets.token_hex(32), "device_id": random.randint(1000, 9999999)}, access=True)
    assert r.status == 200, r
    return r.body["identity"]["server_id"]


def audit_trail(replica):
    with open(os.path.join(replica.cwd, "log", "orv42", "audit.log"), encoding="utf-8", errors="replace") as f:
        return f.read()


class Poll:
    """A set-up poll on a thread of its own."""

    def __init__(self, target, code):
        self.target = target
        self.reply, self.error = None, None
        self.thread = threading.Thread(target=self._run, args=(target, code), daemon=True)
        self.thread.start()

    def _run(self, target, code):
        try:
            reply = call(target, "POST", "/api/server/poll", {"code": code}, timeout=POLL_WAIT + 30)
        except Exception as e:  # noqa: BLE001 - reported by result()
            self.error = repr(e)
            return
        self.reply = reply

    @property
    def done(self):
        return self.reply is not None or self.error is not None

    def result(self, timeout):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"the poll did not answer within {timeout} s"
        assert self.error is None, self.error
        return self.reply


def waiting_poll(code, first, second):
    """Of two polls on the code sent at once, to replica `first` and to `second`, the one known to be
    waiting. Only the newest poll on a code waits: the one that began first is answered "pending" as
    soon as the other takes its place, and from then on the other is inside its wait."""
    polls = [Poll(first, code), Poll(second, code)]
    wait_for(lambda: any(p.done for p in polls), "one of two polls on a code answered at once",
             POLL_WAIT - 10)
    done = [p for p in polls if p.done]
    assert len(done) == 1, f"both polls answered: {[p.reply or p.error for p in polls]}"
    assert done[0].result(5)[:2] == (200, {"status": "pending"})
    return next(p for p in polls if not p.done)


# ---- One access token, one audit trail per replica ------------------------------------------------------------

def test_replicas_share_the_access_token_and_a_restarted_replica_keeps_it(cluster):
    a, b = cluster.replicas
    line = f"🔐 Access token: {cluster.token}\n"
    assert line in a.stderr() and line in b.stderr()
    for replica in (a, b):
        assert call(replica, "GET", "/api/server/list", access=True).status == 200
    # The store's password is in every replica's command line and in none of their output.
    assert cluster.redis.password not in cluster.stdout() + cluster.stderr() + "".join(cluster.audit_logs())
    # Replica A goes away and comes back while B lives: the cluster keeps its token.
    a.proc.kill()
    a.proc.wait()
    a = cluster.restart_replica(0)
    assert a.token == cluster.token
    assert call(a, "GET", "/api/server/list", access=True).status == 200


def with_token(replica, token):
    """The status of a guarded call to `replica` with `token` as the access token."""
    return call(types.SimpleNamespace(port=replica.port, token=token), "GET", "/api/server/list", access=True).status


def test_replicas_whose_token_lapsed_take_on_the_one_a_newer_replica_made(cluster, workdir):
    """The token lapses when the store or the replicas are away longer than its life (a minute); a replica
    started meanwhile finds none and makes its own. The replicas stopped (SIGSTOP) stand for that minute, and
    deleting the token for its expiry: when they go on, both take on the newer replica's token."""
    a, b = cluster.replicas
    old = cluster.token
    for replica in (a, b):
        replica.proc.send_signal(signal.SIGSTOP)
    newer = None
    try:
        cluster.redis.command("DEL", "orv42:access-token")
        port = free_port()
        os.makedirs(os.path.join(str(workdir), "replica-new"))
        newer = WebService(cluster.binary, os.path.join(str(workdir), "replica-new"), "--web", "internal", "--listen",
                           f"127.0.0.1:{port}", "--store", cluster.redis.url(), port=port)
    finally:
        for replica in (a, b):
            replica.proc.send_signal(signal.SIGCONT)
    try:
        newer.wait_ready()
        new = newer.token
        assert new != old
        for replica in (a, b):
            name = os.path.basename(replica.cwd)
            wait_for(lambda: with_token(replica, new) == 200, f"{name} taking the newer token on", 20)
            assert with_token(replica, old) == 401
            # Printed as at start: the token line on standard error, the access URLs on standard output.
            assert f"🔐 Access token: {new}\n" in replica.stderr()
            assert f"http://127.0.0.1:{replica.port}/?token={new}\n" in replica.stdout()
            # Recorded once, by tag only.
            trail = audit_trail(replica)
            assert trail.count(f"ACCESS_TOKEN_ADOPTED: Access token taken on from the cluster's store - "
                               f"previous={tag(old)}, current={tag(new)}\n") == 1, trail
            assert new not in trail and old not in trail
        assert cluster.redis.command("GET", "orv42:access-token") == new
    finally:
        if newer is not None:
            newer.stop()


# ---- Logins across replicas -----------------------------------------------------------------------------------

def test_a_login_started_on_one_replica_is_approved_on_the_other(cluster, login_server):
    a, b = cluster.replicas
    ls = login_server()
    code = init(a, ls.addr, access=True)
    status = call(b, "GET", f"/api/auth/status?code={code}")
    assert status.status == 200 and status.body["status"] == "pending" and status.body["username"] == USER, status
    page = call(b, "GET", f"/verify/{code}?user=" + urllib.parse.quote(USER))
    assert page.status == 200 and code in page.body and ls.addr in page.body

    assert approve(b, code) == (200, {"success": True, "message": "Authentication successful", "verified": False})
    assert len(ls.calls) == 1
    assert ls.calls[0]["path"] == f"/auth-callback/{code}"
    assert ls.calls[0]["body"] == json.dumps({"code": code, "success": True, "username": USER, "verified": False},
                                             separators=(",", ":")).encode()
    assert call(a, "GET", f"/api/auth/status?code={code}")[:2] == (
        200, {"success": True, "status": "expired", "verified": False})
    # Each replica's audit trail holds what that replica did.
    trail_a, trail_b = audit_trail(a), audit_trail(b)
    assert "API_AUTH_INIT" in trail_a and tag(code) in trail_a
    assert "API_AUTH_APPROVE" in trail_b and tag(code) in trail_b
    assert "API_AUTH_APPROVE" not in trail_a and "API_AUTH_INIT" not in trail_b
    assert code not in trail_a + trail_b + cluster.stderr()


def test_a_failed_callback_leaves_the_outcome_for_one_poll_on_either_replica(cluster, login_server):
    a, b = cluster.replicas
    ls = login_server(status=500)
    code = init(a, ls.addr)
    pending = (200, {"success": True, "message": "Authentication successful (callback pending)", "verified": False})
    assert approve(b, code) == pending
    assert call(a, "GET", f"/api/auth/status?code={code}").body["status"] == "pending"
    # An approval on the other replica finds the outcome's place taken.
    assert approve(a, code) == pending
    assert call(a, "GET", f"/api/auth/result?code={code}")[:2] == (
        200, {"status": "approved", "success": True, "username": USER, "verified": False})
    assert call(b, "GET", f"/api/auth/result?code={code}")[:2] == (200, {"status": "expired", "verified": False})
    assert len(ls.calls) == 2


# ---- Set-ups across replicas ----------------------------------------------------------------------------------

def test_a_poll_waiting_on_one_replica_is_answered_when_the_other_registers(cluster):
    a, b = cluster.replicas
    code, registration_token = start_setup(a)
    poll = waiting_poll(code, a, a)
    server_id = register_with_code(b, code, registration_token)
    # The result itself shows the poll was woken: a wait that ran out would answer "pending". How soon
    # it wakes is a figure of bench/replicas.py.
    reply = poll.result(POLL_WAIT + 15)
    assert reply.status == 200 and reply.body["success"] is True and reply.body["server_id"] == server_id, reply
    # The code is used up on both.
    for replica in (a, b):
        assert call(replica, "POST", "/api/server/poll", {"code": code}).body in (
            {"status": "not_found"}, {"status": "expired"})


def test_only_the_newest_poll_waits_whichever_replica_each_poll_reached(cluster):
    a, b = cluster.replicas
    code, _ = start_setup(a)
    # Two polls at once, one on each replica: exactly one of them goes on waiting.
    older = waiting_poll(code, a, b)
    other = b if older.target is a else a
    newer = Poll(other, code)
    # The waiting one is answered by the newer poll on the other replica, long before its own
    # 30-second wait could end.
    assert older.result(POLL_WAIT - 10)[:2] == (200, {"status": "pending"})
    assert not newer.done
    r = call(older.target, "POST", "/api/identity/register",
             {"code": code, "type": "server", "proof": PROOF, "device_id": 1000}, access=True)
    assert r.status == 200, r
    got = newer.result(15)
    assert got.status == 200 and got.body["server_id"] == r.body["identity"]["server_id"], got


# ---- Claim once, across replicas ------------------------------------------------------------------------------

def test_a_bootstrap_token_goes_to_exactly_one_of_many_readers_on_both_replicas(cluster):
    a, b = cluster.replicas
    for _ in range(5):
        server_id = register_server(a)
        token = call(b, "GET", f"/api/server/token?server_id={server_id}", access=True).body["bootstrap_token"]
        start = threading.Barrier(8)
        replies, lock = [], threading.Lock()

        def read(target):
            start.wait(timeout=30)
            r = call(target, "GET", f"/api/server/token?server_id={server_id}")
            with lock:
                replies.append(r[:2])

        readers = [threading.Thread(target=read, args=((a, b)[i % 2],)) for i in range(8)]
        for t in readers:
            t.start()
        for t in readers:
            t.join(60)
        assert len(replies) == 8, replies
        won = [r for r in replies if r[0] == 200]
        assert len(won) == 1, f"{len(won)} readers got the token: {replies}"
        assert won[0][1]["bootstrap_token"] == token and won[0][1]["server_id"] == server_id
        assert sorted(r for r in replies if r[0] != 200) == [ISSUED] * 7, replies


# ---- A replica killed in the middle of a flow -----------------------------------------------------------------

def test_flows_begun_on_a_killed_replica_complete_on_the_other(cluster, login_server):
    a, b = cluster.replicas
    delivered, failing = login_server(), login_server(status=500)
    called_back = init(a, delivered.addr)
    polled = init(a, failing.addr)
    code, registration_token = start_setup(a)
    a.proc.kill()
    a.proc.wait()

    assert approve(b, called_back) == (200, {"success": True, "message": "Authentication successful",
                                             "verified": False})
    assert len(delivered.calls) == 1 and delivered.calls[0]["path"] == f"/auth-callback/{called_back}"
    assert approve(b, polled)[1]["message"] == "Authentication successful (callback pending)"
    assert call(b, "GET", f"/api/auth/result?code={polled}")[:2] == (
        200, {"status": "approved", "success": True, "username": USER, "verified": False})

    poll = waiting_poll(code, b, b)
    server_id = register_with_code(b, code, registration_token)
    got = poll.result(15)
    assert got.status == 200 and got.body["server_id"] == server_id, got

    # The cluster's address keeps answering: the proxy passes over the dead replica.
    for _ in range(4):
        assert cluster.get("/health")[0] == 200


def test_a_replica_killed_during_a_callback_leaves_the_outcome_for_polling(cluster, login_server):
    a, b = cluster.replicas
    slow = login_server(hold=True)  # held until the test ends: the callback is still open when A dies
    code = init(a, slow.addr)

    def approve_on_a():
        try:
            approve(a, code)
        except (OSError, http.client.HTTPException):
            pass  # the replica dies under the request: its answer is not what this test is about

    approval = threading.Thread(target=approve_on_a, daemon=True)
    approval.start()
    wait_for(lambda: len(slow.calls) == 1, "the callback reaching the login server", 15)
    a.proc.kill()
    a.proc.wait()
    approval.join(10)
    # Another replica hands the outcome to the login server's poll once the dead replica's hold on the
    # callback has run out (a callback has 10 seconds).
    approved = (200, {"status": "approved", "success": True, "username": USER, "verified": False})
    wait_for(lambda: call(b, "GET", f"/api/auth/result?code={code}")[:2] == approved,
             "the outcome left by the dead replica", 45)
    assert call(b, "GET", f"/api/auth/result?code={code}")[:2] == (200, {"status": "expired", "verified": False})


# ---- The store killed and started again -----------------------------------------------------------------------

def test_the_token_database_outlives_a_killed_store_and_the_replicas_find_it_again(cluster):
    a, b = cluster.replicas
    server_id = register_server(a)
    token = call(b, "GET", f"/api/server/token?server_id={server_id}", access=True).body["bootstrap_token"]
    # Acknowledged means on disk (appendfsync always): SIGKILL loses none of it.
    cluster.redis.kill()

    needs_store = [
        ("GET", "/api/server/list", None, True),
        ("GET", f"/api/server/token?server_id={server_id}", None, True),
        ("POST", "/api/server/bootstrap", {"server_id": server_id, "bootstrap_token": token}, False),
        ("POST", "/api/server/setup", {}, False),
        ("POST", "/api/auth/init", {"username": USER, "server_addr": "127.0.0.1:1"}, False),
        ("GET", "/api/auth/status?code=" + "0" * 64, None, False),
    ]
    for replica in (a, b):
        for method, path, body, access in needs_store:
            assert call(replica, method, path, body, access=access)[:2] == STORE_DOWN, (replica.cwd, method, path)
    # Every request brings its "Store unavailable" line while the store is away: folded like refusals.
    for _ in range(20):
        assert call(a, "GET", "/api/auth/status?code=" + "1" * 64)[:2] == STORE_DOWN
    wait_for(lambda: "Store unavailable" in audit_trail(a), "the store's absence in A's trail", 10)
    for replica in (a, b):
        assert call(replica, "GET", "/health").status == 200
        # Derivations need no store.
        r = call(replica, "POST", "/api/generate-with-proof", {"proof": PROOF, "mode": 0, "wordCount": 9}, access=True)
        assert r.status == 200 and r.body["success"] is True, r
    # The lines of A's refusals (each written a moment after its answer) come before the line of its
    # derivation, which also writes the count of the folded ones: the trail is counted once that is there.
    trail = a.wait_for_audit("API: POST /api/generate-with-proof", "A's derivation in its trail")
    assert len(re.findall(r"API_AUTH_ERROR: Store unavailable", trail)) < 10, trail

    cluster.redis.start()
    for replica in (a, b):
        wait_for(lambda: call(replica, "GET", "/api/server/list", access=True).status == 200,
                 f"{os.path.basename(replica.cwd)} serving again after the store came back", 30)
        listed = call(replica, "GET", "/api/server/list", access=True).body
        assert [r["server_id"] for r in listed] == [server_id], listed
        boot = call(replica, "POST", "/api/server/bootstrap", {"server_id": server_id, "bootstrap_token": token})
        assert boot.status == 200 and boot.body["success"] is True, boot
    # New shared state flows between the replicas again.
    code = init(a, "127.0.0.1:1")
    assert call(b, "GET", f"/api/auth/status?code={code}").body["status"] == "pending"
    # The backup reads the store in the token file's form.
    exported = run_binary(cluster.binary, ["--export-tokens"], a.cwd, env=dict(os.environ, ORV42_STORE=cluster.redis.url()))
    assert exported.rc == 0, exported.err
    backup = json.loads(exported.stdout)
    assert list(backup["servers"]) == [server_id] and backup["servers"][server_id]["bootstrap_token"] == token


# ---- Caps per client address count across replicas ------------------------------------------------------------

@pytest.mark.parametrize("route,body,limit,refusal,source", [
    ("/api/server/setup", lambda i: {"address": ""}, 100, "Too many pending server setups from this address",
     "127.0.0.11"),
    ("/api/server/store-token", lambda i: {"server_id": f"made-up-{i}", "bootstrap_token": "t"}, 100,
     "Too many unregistered tokens from this address", "127.0.0.12"),
    ("/api/auth/init", lambda i: {"username": USER, "server_addr": "127.0.0.1:1"}, 1000,
     "Too many pending logins from this address", "127.0.0.13"),
], ids=["set-ups", "unregistered tokens", "logins"])
def test_one_address_is_capped_across_replicas(cluster, route, body, limit, refusal, source):
    a, b = cluster.replicas
    for i in range(limit):
        r = call((a, b)[i % 2], "POST", route, body(i), source=source)
        assert r.status == 200, (i, r)
    for replica in (a, b):
        r = call(replica, "POST", route, body(limit), source=source)
        assert (r.status, r.body) == (429, {"error": refusal}) and r.retry_after, r
    # Another address, and the operator, still have their places.
    assert call(b, "POST", route, body(limit + 1), source="127.0.0.20").status == 200
    assert call(a, "POST", route, body(limit + 2), access=True, source=source).status == 200


# ---- The console's session and identity files -----------------------------------------------------------------

def test_a_base_mnemonic_kept_by_one_replica_serves_identities_on_the_other(cluster):
    a, b = cluster.replicas
    expired = (401, '{"error":"Session expired - please regenerate identity"}\n')
    assert b.post("/api/identity/from-mnemonic", {"index": 7}) == expired
    assert a.post("/api/get-base-mnemonic-with-proof", {"proof": BASE_PROOF}) == (200, '{"success":true}\n')
    shown = []
    for replica in (b, a):
        status, text = replica.post("/api/identity/from-mnemonic", {"index": 7})
        assert status == 200, text
        identity = json.loads(text)["identity"]
        shown.append((identity["user_identity"], identity["full_fp"]))
    assert shown[0] == shown[1] == ("endolan.climbett:panther-air.duvo", "panther-air-naive-vital-main")


# ---- Identity files -------------------------------------------------------------------------------------------

def test_an_identity_file_saved_on_one_replica_loads_on_the_other(cluster):
    a, b = cluster.replicas
    r = call(a, "POST", "/api/identity/save", {"identity": IDENTITY, "passphrase": "pass phrase"}, access=True)
    assert r[:2] == (200, {"success": True, "filename": IDENTITY_FILE})
    assert call(b, "POST", "/api/identity/list", access=True)[:2] == (200, {"identities": [IDENTITY_FILE]})
    assert call(b, "POST", "/api/identity/load", {"filename": IDENTITY_FILE, "passphrase": "pass phrase"},
                access=True)[:2] == (200, IDENTITY)
    assert call(b, "POST", "/api/identity/load", {"filename": IDENTITY_FILE, "passphrase": "wrong"},
                access=True).status == 500
    assert call(b, "POST", f"/api/identity/delete?filename={IDENTITY_FILE}", access=True)[:2] == (
        200, {"success": True})
    assert call(a, "POST", "/api/identity/list", access=True)[:2] == (200, {"identities": None})
    assert call(a, "POST", f"/api/identity/delete?filename={IDENTITY_FILE}", access=True)[:2] == (
        404, {"error": "Identity not found"})


# ---- Where the store is, and a store that cannot be used ------------------------------------------------------

def web_args(port):
    return ["--web", "internal", "--listen", f"127.0.0.1:{port}"]


def test_the_store_named_in_the_environment_works_like_the_option(cluster):
    a = cluster.replicas[0]
    env_cwd = os.path.join(cluster.workdir, "from-env")
    wins_cwd = os.path.join(cluster.workdir, "option-wins")
    os.makedirs(env_cwd)
    os.makedirs(wins_cwd)
    port = free_port()
    from_env = WebService(cluster.binary, env_cwd, *web_args(port), port=port,
                          env=dict(os.environ, ORV42_STORE=cluster.redis.url()))
    unreachable = f"redis://:{cluster.redis.password}@127.0.0.1:{free_port()}/0"
    port = free_port()
    option_wins = WebService(cluster.binary, wins_cwd, *web_args(port), "--store", cluster.redis.url(), port=port,
                             env=dict(os.environ, ORV42_STORE=unreachable))
    try:
        for joined in (from_env, option_wins):
            joined.wait_ready()
            assert joined.token == cluster.token, "a replica did not join the cluster"
            code = init(joined, "127.0.0.1:1")
            assert call(a, "GET", f"/api/auth/status?code={code}").body["status"] == "pending"
    finally:
        from_env.stop()
        option_wins.stop()


def test_a_replica_that_cannot_use_its_store_exits_without_telling_the_password(binary, workdir):
    store = RedisServer(os.path.join(str(workdir), "store"))
    try:
        dead = free_port()
        password = "pw-" + secrets.token_hex(8)
        cases = [
            # (options, environment, the address it names, whether the store is out of reach)
            (["--store", f"redis://:{password}@127.0.0.1:{dead}/3"], {}, f"redis://127.0.0.1:{dead}/3", True),
            ([], {"ORV42_STORE": f"redis://:{password}@127.0.0.1:{dead}/3"}, f"redis://127.0.0.1:{dead}/3", True),
            (["--store", store.url(password=password)], {}, store.described(), False),  # a wrong password
        ]
        for options, env, named, out_of_reach in cases:
            r = run_binary(binary, [*web_args(free_port()), *options], str(workdir), env=dict(os.environ, **env))
            out = r.stdout + r.stderr
            assert r.rc == 1, (options, env, out)
            assert named in r.stderr, (options, env, r.stderr)
            assert password not in out and store.password not in out, (options, env, out)
            if out_of_reach:
                assert f"Cannot reach the store at {named}" in r.stderr, r.stderr
            assert "Access token" not in out
    finally:
        store.stop()


@pytest.mark.parametrize("appendonly,appendfsync,warned", [
    ("yes", "always", None),
    ("yes", "everysec", "appendfsync"),
    ("no", "always", "appendonly"),
])
def test_a_store_that_does_not_sync_every_change_is_warned_about(binary, workdir, appendonly, appendfsync, warned):
    store = RedisServer(os.path.join(str(workdir), "store"), appendonly=appendonly, appendfsync=appendfsync)
    port = free_port()
    replica = WebService(binary, str(workdir), *web_args(port), "--store", store.url(), port=port)
    try:
        replica.wait_ready()
        warnings = re.findall(r"^(?:" + LOG_PREFIX + r")?(⚠️.*)$", replica.stderr(), re.MULTILINE)
        about_store = [w for w in warnings if "appendfsync" in w or "appendonly" in w]
        if warned is None:
            assert about_store == [], about_store
        else:
            assert any(warned in w for w in about_store), replica.stderr()
        assert store.password not in replica.stderr() + replica.stdout()
    finally:
        replica.stop()
        store.stop()
