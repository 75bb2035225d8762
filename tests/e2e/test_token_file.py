"""The token database on disk and the waits around it, against the real binary.

The token file (data/orv42/tokens.json under the service's working directory) holds every server
registration and bootstrap token; it is replaced whole on every change. Here: the service killed with
SIGKILL in the middle of a storm of changes leaves a whole file with everything it had confirmed, and
loads it again; a damaged file is reported, set aside before the next save and never lost; unknown keys
are tolerated; the claim rules of bootstrap tokens; and a thousand waiting polls hold up nobody.
"""

import base64
import http.client
import json
import os
import random
import re
import secrets
import selectors
import stat
import threading
import time
from datetime import datetime

import pytest

from cluster import ClusterService, cluster_mode
from orv42_e2e import log_line
from web_service import WebService

TOKEN_DIR = os.path.join("data", "orv42")
PROOF = "ab" * 32
CORRUPT_RE = re.compile(r"tokens\.json\.corrupt-(\d+)")
DAY = 86400
HEARTBEAT_FLUSH = 10  # seconds heartbeat times may wait in memory
POLL_WAIT = 30  # seconds a poll waits before it answers "pending"
CLUSTER = cluster_mode()
# The token file is one process's: with ORV42_E2E_CLUSTER=1 (replicas keep the token database in the
# shared store) only the claim rules and the waits run, against two replicas behind one address.
token_file_only = pytest.mark.skipif(CLUSTER, reason="the token file of one process")


@pytest.fixture
def service(binary, workdir):
    """One process; with ORV42_E2E_CLUSTER=1 two replicas on a shared store behind one address, so that
    consecutive requests of a test land on different replicas."""
    s = (ClusterService(binary, workdir) if CLUSTER else WebService(binary, str(workdir))).wait_ready()
    yield s
    s.stop()


def call(s, method, path, body=None, access=False, timeout=30, source="127.0.0.1"):
    """One request on its own connection from the given loopback address; ``access`` adds the access
    token as the header."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if access:
        headers["X-Access-Token"] = s.token
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        text = resp.read().decode("utf-8")
    finally:
        conn.close()
    try:
        return resp.status, json.loads(text)
    except ValueError:
        return resp.status, text


def new_id():
    return secrets.token_hex(16)


def register_server(s, device_id=None, proof=None):
    """A proof-path server registration with the access token; returns the server ID."""
    status, reply = call(s, "POST", f"/api/identity/register?token={s.token}", {
        "type": "server", "proof": proof or secrets.token_hex(32),
        "device_id": device_id or random.randint(1000, 9999999)})
    assert status == 200, reply
    return reply["identity"]["server_id"]


def epoch(text):
    """RFC 3339 with any number of fractional digits, as seconds since the epoch."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    assert m, f"not an RFC 3339 time: {text!r}"
    whole = datetime.fromisoformat(m[1] + ("+00:00" if m[3] == "Z" else m[3])).timestamp()
    return whole + (float("0" + m[2]) if m[2] else 0.0)


def token_file(workdir):
    return os.path.join(str(workdir), TOKEN_DIR, "tokens.json")


def read_db(workdir):
    with open(token_file(workdir), encoding="utf-8") as f:
        db = json.load(f)
    assert isinstance(db, dict), db
    return db.get("servers") or {}, db.get("bootstrap_tokens") or {}


def loaded_line(servers, tokens):
    return log_line(re.escape(f"✅ Loaded {servers} servers and {tokens} tokens from disk"))


def b64(n):
    return base64.b64encode(secrets.token_bytes(n)).decode()


def registration_record(server_id, token, **extra):
    """A registration as the file keeps it (key material is never checked, so random bytes do)."""
    return {
        "server_id": server_id, "fingerprint": "abandon-ability-able-about", "device_name": "a-b.c-d.duvo",
        "dilithium_public": b64(2592), "dilithium_private": b64(4864), "ed25519_public": b64(32),
        "ed25519_private": b64(64), "pepper": b64(32), "master_mnemonic": secrets.token_hex(32),
        "registered_at": "2025-01-02T03:04:05.5Z", "last_seen": "2025-01-02T03:04:05.5Z",
        "expires_at": "2025-01-03T03:04:05.5Z", "bootstrap_token": token,
        "token_expires_at": "2099-01-01T00:00:00Z", **extra,
    }


def plant(workdir, content):
    d = os.path.join(str(workdir), TOKEN_DIR)
    os.makedirs(d, mode=0o700, exist_ok=True)
    with open(os.path.join(d, "tokens.json"), "wb") as f:
        f.write(content)
    os.chmod(os.path.join(d, "tokens.json"), 0o600)


# ---- Killed in the middle of a storm of changes ---------------------------------------------------------------

class Storm:
    """Worker threads changing the token file as fast as the service answers. Only changes whose 200
    reply arrived are recorded: the service saves before it replies, so each of them must be on disk."""

    def __init__(self, s, registered):
        self.s = s
        self.lock = threading.Lock()
        self.stored = {}            # store-token: server ID -> token
        self.registered = set()     # proof registrations
        self.beats = {}             # heartbeat: server ID -> latest "expires_at" replied
        self.beat_targets = list(registered)
        self.unexpected = []
        self.confirmed = 0
        self.stop = threading.Event()
        self.killed = threading.Event()
        self.threads = [threading.Thread(target=self.work, args=(random.Random(i),)) for i in range(12)]

    def one_change(self, rnd):
        roll = rnd.random()
        if roll < 0.2 or not self.beat_targets:
            status, reply = call(self.s, "POST", f"/api/identity/register?token={self.s.token}", {
                "type": "server", "proof": secrets.token_hex(32), "device_id": rnd.randint(1000, 9999999)})
            if status == 200:
                sid = reply["identity"]["server_id"]
                with self.lock:
                    self.registered.add(sid)
                    self.beat_targets.append(sid)
            return status, reply
        if roll < 0.45:
            sid = rnd.choice(self.beat_targets)
            status, reply = call(self.s, "POST", "/api/server/heartbeat", {"server_id": sid})
            if status == 200:
                with self.lock:
                    self.beats[sid] = max(self.beats.get(sid, 0.0), epoch(reply["expires_at"]))
            return status, reply
        sid, token = new_id(), secrets.token_hex(32)
        # With the access token: the storm stores more tokens for unregistered IDs than one address
        # may store without it.
        status, reply = call(self.s, "POST", "/api/server/store-token", {"server_id": sid, "bootstrap_token": token},
                             access=True)
        if status == 200:
            with self.lock:
                self.stored[sid] = token
        return status, reply

    def work(self, rnd):
        while not self.stop.is_set():
            try:
                status, reply = self.one_change(rnd)
            except (OSError, http.client.HTTPException) as e:
                if self.killed.is_set():
                    return  # killed under us: this request's outcome is unknown
                with self.lock:
                    self.unexpected.append(("no reply", repr(e)))
                time.sleep(0.05)
                continue
            with self.lock:
                if status == 200:
                    self.confirmed += 1
                else:
                    self.unexpected.append((status, reply))

    def start(self):
        for t in self.threads:
            t.start()

    def kill_service(self):
        self.killed.set()
        self.s.proc.kill()
        self.s.proc.wait()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in self.threads)


def check_whole_file(workdir, storm):
    d = os.path.join(str(workdir), TOKEN_DIR)
    real = token_file(workdir)
    st = os.lstat(real)
    assert stat.S_ISREG(st.st_mode), "the token file is not a regular file"
    assert stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)
    servers, tokens = read_db(workdir)  # parses as JSON, whatever the moment of the kill
    # A temporary file left by the kill is the service's own: private and never under the real name.
    for name in os.listdir(d):
        if name == "tokens.json":
            continue
        assert not CORRUPT_RE.fullmatch(name), f"a whole file was set aside as damaged: {name}"
        other = os.lstat(os.path.join(d, name))
        assert stat.S_ISREG(other.st_mode) and other.st_mode & 0o077 == 0, (name, oct(other.st_mode))
    for sid, token in storm.stored.items():
        assert tokens.get(sid, {}).get("Token") == token, f"confirmed store-token for {sid} is missing"
    for sid in storm.registered:
        assert sid in servers, f"confirmed registration {sid} is missing"
        assert tokens.get(sid, {}).get("Token") == servers[sid]["bootstrap_token"]
    # Heartbeat times wait in memory for the next save, at most ten seconds: a kill may lose that much
    # of them, never a registration or a token.
    for sid, expires in storm.beats.items():
        assert epoch(servers[sid]["expires_at"]) >= expires - HEARTBEAT_FLUSH - 1, f"heartbeat of {sid} lost"
    return servers, tokens


@token_file_only
def test_killed_during_a_storm_of_changes_keeps_every_confirmed_change(binary, workdir):
    s = WebService(binary, str(workdir)).wait_ready()
    registered = []
    try:
        for round_ in range(4):
            storm = Storm(s, registered)
            storm.start()
            deadline = time.time() + 30
            while storm.confirmed < 8 and time.time() < deadline:
                time.sleep(0.02)
            assert storm.confirmed >= 8, f"round {round_}: the storm got nowhere: {storm.unexpected[:3]}"
            time.sleep(random.uniform(0.0, 1.5))
            storm.kill_service()
            storm.finish()
            assert storm.unexpected == [], f"round {round_}: {storm.unexpected[:5]}"

            servers, tokens = check_whole_file(workdir, storm)
            registered = list(servers)
            # The next service loads exactly what the file holds.
            s = WebService(binary, str(workdir)).wait_ready()
            assert loaded_line(len(servers), len(tokens)).search(s.stderr()), s.stderr()[-3000:]
    finally:
        s.stop()


# ---- Start-up with the file as it is found --------------------------------------------------------------------

DAMAGED = {
    "truncated": lambda whole: whole[: len(whole) // 2],
    "empty": lambda whole: b"",
    "an array": lambda whole: b"[1, 2, 3]\n",
    "a record of the wrong type": lambda whole: b'{"servers": {"x": 5}, "bootstrap_tokens": {}}\n',
}


@pytest.mark.parametrize("damage", sorted(DAMAGED))
@token_file_only
def test_unparseable_file_starts_empty_and_is_set_aside_before_the_next_save(binary, workdir, damage):
    sid, token = new_id(), secrets.token_hex(32)
    whole = json.dumps({"servers": {sid: registration_record(sid, token)},
                        "bootstrap_tokens": {sid: {"Token": token, "ExpiresAt": "2099-01-01T00:00:00Z"}}},
                       indent=2).encode()
    damaged = DAMAGED[damage](whole)
    plant(workdir, damaged)
    started = int(time.time())
    s = WebService(binary, str(workdir)).wait_ready()
    try:
        log = s.stderr()
        assert log_line(r"Warning: Failed to parse tokens: .+").search(log), log
        assert "✅ Loaded" not in log
        assert call(s, "GET", "/api/server/list", access=True) == (200, None)
        assert call(s, "GET", f"/api/server/token?server_id={sid}", access=True) == (404, {"error": "Server not found"})
        with open(token_file(workdir), "rb") as f:
            assert f.read() == damaged, "the damaged file changed before anything was saved"

        # The first save moves the damaged bytes aside under a time-stamped name, then writes the new file.
        fresh = new_id()
        assert call(s, "POST", "/api/server/store-token", {"server_id": fresh, "bootstrap_token": "c" * 64}) == (
            200, {"success": True})
        d = os.path.join(str(workdir), TOKEN_DIR)
        aside = [n for n in os.listdir(d) if CORRUPT_RE.fullmatch(n)]
        assert len(aside) == 1, os.listdir(d)
        assert started - 2 <= int(CORRUPT_RE.fullmatch(aside[0])[1]) <= time.time() + 2
        with open(os.path.join(d, aside[0]), "rb") as f:
            assert f.read() == damaged
        assert aside[0] in s.stderr(), "the process log does not say where the damaged file went"
        servers, tokens = read_db(workdir)
        assert servers == {} and list(tokens) == [fresh]
        assert stat.S_IMODE(os.stat(token_file(workdir)).st_mode) == 0o600

        # Later saves leave the set-aside copy alone.
        assert call(s, "POST", "/api/server/store-token", {"server_id": new_id(), "bootstrap_token": "d" * 64})[0] == 200
        assert [n for n in os.listdir(d) if CORRUPT_RE.fullmatch(n)] == aside
        with open(os.path.join(d, aside[0]), "rb") as f:
            assert f.read() == damaged
    finally:
        s.stop()


@token_file_only
def test_file_with_unknown_keys_loads_and_keeps_the_address(binary, workdir):
    sid, token = new_id(), secrets.token_hex(32)
    record = registration_record(sid, token, address="10.1.2.3:443", rack="b7", tags=["x"])
    plant(workdir, json.dumps({
        "format": 3,
        "servers": {sid: record},
        "bootstrap_tokens": {sid: {"Token": token, "ExpiresAt": "2099-01-01T00:00:00Z", "Note": "planted"}},
        "audit": {"last": None},
    }, indent=2).encode())
    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert loaded_line(1, 1).search(s.stderr()), s.stderr()
        status, boot = call(s, "POST", "/api/server/bootstrap", {"server_id": sid, "bootstrap_token": token})
        assert status == 200, boot
        for key in ("fingerprint", "device_name", "dilithium_public", "dilithium_private", "ed25519_public",
                    "ed25519_private", "pepper", "master_mnemonic"):
            assert boot[key] == record[key], key
        assert boot["created_at"] == int(epoch(record["registered_at"]))
        # A loaded token counts as handed out already.
        assert call(s, "GET", f"/api/server/token?server_id={sid}") == (410, {"error": "Bootstrap token already issued"})
        status, listed = call(s, "GET", "/api/server/list", access=True)
        assert status == 200 and [r["address"] for r in listed] == ["10.1.2.3:443"]
        # The bootstrap saved the file again: the address is kept.
        servers, _ = read_db(workdir)
        assert servers[sid]["address"] == "10.1.2.3:443"
    finally:
        s.stop()


@token_file_only
def test_a_token_file_that_is_a_symbolic_link_is_not_followed(binary, workdir):
    sid, token = new_id(), secrets.token_hex(32)
    outside = os.path.join(str(workdir), "elsewhere.json")
    content = json.dumps({"servers": {sid: registration_record(sid, token)},
                          "bootstrap_tokens": {sid: {"Token": token, "ExpiresAt": "2099-01-01T00:00:00Z"}}}).encode()
    with open(outside, "wb") as f:
        f.write(content)
    os.makedirs(os.path.join(str(workdir), TOKEN_DIR), mode=0o700)
    os.symlink(outside, token_file(workdir))
    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert "✅ Loaded" not in s.stderr()
        assert call(s, "POST", "/api/server/bootstrap", {"server_id": sid, "bootstrap_token": token})[0] == 401
        assert call(s, "POST", "/api/server/store-token", {"server_id": new_id(), "bootstrap_token": "c" * 64})[0] == 200
        with open(outside, "rb") as f:
            assert f.read() == content, "a save wrote through the link"
    finally:
        s.stop()


# ---- Who may read and replace a bootstrap token ---------------------------------------------------------------

def test_bootstrap_tokens_are_handed_out_once(service):
    s = service

    def read(sid, access=False):
        return call(s, "GET", f"/api/server/token?server_id={sid}", access=access)

    def store(sid, token, access=False):
        return call(s, "POST", "/api/server/store-token", {"server_id": sid, "bootstrap_token": token}, access=access)

    issued = (410, {"error": "Bootstrap token already issued"})
    taken = (403, {"error": "Token already issued"})
    ok = (200, {"success": True})

    def expires_in_days(sid):
        status, got = read(sid, access=True)
        assert status == 200, got
        return (epoch(got["expires_at"]) - time.time()) / DAY

    # A token stored without the access token starts claimed: its setter knows it already, so nobody
    # without the access token reads or replaces it. Stored for an ID nobody registered, it lives a day.
    sid = new_id()
    assert store(sid, "1" * 64) == ok
    assert read(sid) == issued
    assert store(sid, "2" * 64) == taken
    assert 0.9 < expires_in_days(sid) <= 1.01
    # The access token reads without claiming and replaces; the replacement starts unclaimed and lives
    # a year.
    status, by_query = call(s, "GET", f"/api/server/token?server_id={sid}&token={s.token}")
    assert status == 200 and by_query["bootstrap_token"] == "1" * 64
    assert store(sid, "4" * 64, access=True) == ok
    assert 364 < expires_in_days(sid) <= 365.01
    assert read(sid)[1]["bootstrap_token"] == "4" * 64
    assert read(sid) == issued

    # A registered server: reading with the access token claims nothing, a bootstrap does.
    registered = register_server(s)
    token = read(registered, access=True)[1]["bootstrap_token"]
    assert call(s, "POST", "/api/server/bootstrap", {"server_id": registered, "bootstrap_token": token})[0] == 200
    assert read(registered) == issued
    assert store(registered, "5" * 64) == taken
    assert call(s, "POST", "/api/server/bootstrap", {"server_id": registered, "bootstrap_token": token})[0] == 200

    # A fresh registration's token is unclaimed: its server may set its own before anyone read it. Once
    # it has, a stranger who knows only the server's ID gets neither that token (and with it the
    # server's private keys) nor a token of their own in its place.
    other = register_server(s)
    assert store(other, "6" * 64) == ok
    assert read(other) == issued
    assert store(other, "7" * 64) == taken
    assert call(s, "POST", "/api/server/bootstrap", {"server_id": other, "bootstrap_token": "7" * 64})[0] == 401
    assert 364 < expires_in_days(other) <= 365.01
    assert call(s, "POST", "/api/server/bootstrap", {"server_id": other, "bootstrap_token": "6" * 64})[0] == 200
    assert read(other) == issued

    # Unknown server IDs stay what they were.
    assert read(new_id()) == (404, {"error": "Server not found"})
    assert call(s, "GET", "/api/server/token")[0] == 400


# ---- The operator removes a server -----------------------------------------------------------------------------

@token_file_only
def test_removing_a_server_forgets_it_and_its_token_for_good(binary, workdir, service):
    s = service
    kept, gone = register_server(s), register_server(s)
    token = call(s, "GET", f"/api/server/token?server_id={gone}")[1]["bootstrap_token"]
    assert call(s, "POST", "/api/server/bootstrap", {"server_id": gone, "bootstrap_token": token})[0] == 200
    body = {"server_id": gone}
    # Guarded like the other operator routes; a refused call changes nothing.
    assert call(s, "POST", "/api/server/remove", body) == (401, {"error": "Unauthorized"})
    assert call(s, "POST", "/api/server/remove", {"server_id": new_id()}, access=True) == (
        404, {"error": "Server not found"})
    assert call(s, "POST", "/api/server/remove", b"[1]", access=True) == (400, {"error": "Invalid request"})
    assert gone in read_db(workdir)[0]

    assert call(s, "POST", "/api/server/remove", body, access=True) == (200, {"success": True})
    # On disk when answered: the registration and the token are gone, the other server stays.
    servers, tokens = read_db(workdir)
    assert gone not in servers and gone not in tokens
    assert kept in servers and kept in tokens
    assert call(s, "POST", "/api/server/bootstrap", {"server_id": gone, "bootstrap_token": token}) == (
        401, {"error": "Invalid token"})
    assert call(s, "GET", f"/api/server/token?server_id={gone}", access=True) == (404, {"error": "Server not found"})
    assert call(s, "POST", "/api/server/heartbeat", {"server_id": gone}) == (404, {"error": "Server not found"})
    assert call(s, "POST", "/api/server/remove", body, access=True) == (404, {"error": "Server not found"})
    # The refused bootstrap is the test's last line that names the server; it is written a moment after its
    # answer, so the whole trail is read once it is there.
    audit = s.wait_for_audit(re.compile(rf"BOOTSTRAP_ERROR: .*server={gone}\b"), "the refused bootstrap's line")
    assert f"SERVER_REMOVED: Server registration and bootstrap token removed server={gone} - INFO" in audit
    assert token not in audit

    # A restart in the same directory brings back only what stayed.
    s.stop()
    again = WebService(binary, str(workdir)).wait_ready()
    try:
        assert loaded_line(1, 1).search(again.stderr()), again.stderr()
        assert call(again, "POST", "/api/server/bootstrap", {"server_id": gone, "bootstrap_token": token})[0] == 401
    finally:
        again.stop()


# ---- Waiting polls hold up nobody ------------------------------------------------------------------------------

def test_a_thousand_waiting_polls_delay_nothing_and_all_answer_pending(service):
    s = service
    codes = []
    for _ in range(1000):
        # With the access token: set-ups from one address beyond its quota would be refused.
        status, reply = call(s, "POST", "/api/server/setup", {"server_id": "", "address": ""}, access=True)
        assert status == 200, reply
        codes.append(reply["code"])

    polls = []
    sent_at = time.monotonic()
    for code in codes:
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=90)
        conn.request("POST", "/api/server/poll", body=json.dumps({"code": code}),
                     headers={"Content-Type": "application/json"})
        polls.append(conn)
    try:
        # The service is measured again and again from now until the first poll answers. A poll answers
        # "pending" 30 seconds after its wait began, so the answers tell afterwards when the last poll
        # began to wait: some measurement must have started after that, with all 1000 waiting at once.
        measurements = []  # (started, /health seconds, generation seconds)
        measuring = threading.Event()
        measuring.set()
        failures = []

        def measure():
            try:
                while measuring.is_set():
                    started = time.monotonic()
                    assert call(s, "GET", "/health")[0] == 200
                    health = time.monotonic() - started
                    begun = time.monotonic()
                    status, reply = call(s, "POST", f"/api/generate-with-proof?token={s.token}",
                                         {"proof": PROOF, "mode": 0, "wordCount": 9})
                    generation = time.monotonic() - begun
                    assert status == 200 and reply["success"] is True, reply
                    measurements.append((started, health, generation))
                    time.sleep(0.2)  # pacing between measurements; the test ends them on its own signal
            except Exception as e:  # noqa: BLE001 - reported by the test below
                failures.append(repr(e))

        measurer = threading.Thread(target=measure)
        measurer.start()
        try:
            # A setup of its own still goes through as well.
            assert call(s, "POST", "/api/server/setup", {"server_id": ""})[0] == 200
            # When each answer arrived, read off the sockets as they become readable.
            answered = {}
            with selectors.DefaultSelector() as selector:
                for i, conn in enumerate(polls):
                    selector.register(conn.sock, selectors.EVENT_READ, i)
                deadline = sent_at + 75
                while len(answered) < len(polls) and time.monotonic() < deadline:
                    for key, _ in selector.select(timeout=1):
                        answered[key.data] = time.monotonic()
                        selector.unregister(key.fileobj)
                    if answered:
                        measuring.clear()
        finally:
            measuring.clear()
            measurer.join(timeout=60)
        assert not measurer.is_alive(), "the measurements did not end"
        assert failures == [], failures
        assert len(answered) == len(polls), f"only {len(answered)} of {len(polls)} polls answered within 75 s"

        # The waits end after 30 seconds (not before) and each reply reaches its client.
        first_after = min(answered.values()) - sent_at
        assert first_after >= 29, f"the first poll answered after {first_after:.1f} s"
        for conn in polls:
            resp = conn.getresponse()
            assert (resp.status, json.loads(resp.read())) == (200, {"status": "pending"})
        last_began = max(answered.values()) - POLL_WAIT
        all_waiting = [m for m in measurements if m[0] >= last_began]
        assert all_waiting, (f"no measurement came while all 1000 polls waited: the last began to wait "
                             f"{last_began - sent_at:.1f} s after sending, measurements started at "
                             f"{[round(m[0] - sent_at, 1) for m in measurements]}")
        # Answered while the polls wait, not behind them: a request queued behind the polls would be
        # answered only once their 30-second waits end, so half of that is a bound no busy machine
        # reaches. How fast these answers are is a figure for bench/, not for this test.
        held = [(round(m[0] - sent_at, 1), round(m[1], 2), round(m[2], 2))
                for m in measurements if m[1] >= POLL_WAIT / 2 or m[2] >= POLL_WAIT / 2]
        assert held == [], f"(started, /health s, generation s) held up behind the waiting polls: {held}"
    finally:
        for conn in polls:
            conn.close()
    # The codes stay pending after a timed-out wait.
    status, page = call(s, "GET", f"/register-identity?code={codes[0]}&type=server&id=pending&token={s.token}")
    assert status == 200, page


def test_pending_setups_are_capped_and_a_used_code_frees_its_place(service):
    s = service
    codes, failures = [], []
    lock = threading.Lock()

    def fill(first):
        # A hundred addresses, each within its own quota of 100, fill the whole store of 10,000.
        for n in range(first, first + 25):
            for _ in range(100):
                status, reply = call(s, "POST", "/api/server/setup", {"server_id": "", "address": ""},
                                     source=f"127.0.1.{n}")
                with lock:
                    if status == 200:
                        codes.append(reply["code"])
                    else:
                        failures.append((status, reply))

    workers = [threading.Thread(target=fill, args=(first,)) for first in (1, 26, 51, 76)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == [] and len(set(codes)) == 10000

    # Any other address waits for a place: nothing there is old enough to evict.
    status, reply = call(s, "POST", "/api/server/setup", {"server_id": "", "address": ""}, source="127.0.2.1")
    assert status == 503 and isinstance(reply, dict) and reply.get("error") and "code" not in reply, (status, reply)

    # A registration received by its poll removes the code and makes room for exactly one more.
    # Two polls on the code: only the newest waits, so whichever began to wait first is answered
    # "pending" at once when the other takes its place; from then on the other is inside its wait.
    code = codes[0]
    replies = {}

    def poll(name):
        replies[name] = call(s, "POST", "/api/server/poll", {"code": code}, timeout=60)

    pollers = {name: threading.Thread(target=poll, args=(name,)) for name in ("one", "two")}
    for poller in pollers.values():
        poller.start()
    deadline = time.monotonic() + POLL_WAIT - 10  # well before a wait could end by itself
    while not replies and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(replies) == 1, f"neither poll took the other's place: {replies}"
    assert list(replies.values()) == [(200, {"status": "pending"})], replies
    waiting = next(name for name in pollers if name not in replies)
    status, registered = call(s, "POST", f"/api/identity/register?token={s.token}",
                              {"code": code, "type": "server", "proof": PROOF, "device_id": 1000})
    assert status == 200, registered
    for poller in pollers.values():
        poller.join(timeout=60)
    assert not any(p.is_alive() for p in pollers.values()), "a poll did not end"
    status, got = replies[waiting]
    assert status == 200 and got["server_id"] == registered["identity"]["server_id"], got
    assert call(s, "POST", "/api/server/setup", {"server_id": ""}, source="127.0.2.1")[0] == 200
    assert call(s, "POST", "/api/server/setup", {"server_id": ""}, source="127.0.2.2")[0] == 503
    # The operator is refused by no cap, however full the store.
    status, reply = call(s, "POST", "/api/server/setup", {"server_id": ""}, access=True)
    assert status == 200 and reply["code"], reply
    assert call(s, "GET", "/health")[0] == 200


# ---- A removed server is gone from the identity registry too ---------------------------------------------------

def test_a_removed_server_no_longer_authenticates_nor_is_found(service):
    """Removal forgets the server everywhere: /api/server/auth no longer hands out its public keys and
    /api/identity/get no longer finds it, by ID or fingerprint, while another server stays (with two replicas
    the calls land on both)."""
    s = service
    servers = {}
    for name in ("kept", "gone"):
        status, reply = call(s, "POST", "/api/identity/register", {
            "type": "server", "proof": secrets.token_hex(32), "device_id": random.randint(1000, 9999999)}, access=True)
        assert status == 200, reply
        servers[name] = reply["identity"]
    gone = servers["gone"]

    def auth(identity):
        return call(s, "POST", "/api/server/auth",
                    {"server_id": identity["server_id"], "fingerprint": identity["fingerprint"]})

    for identity in servers.values():
        status, reply = auth(identity)
        assert status == 200 and reply["ed25519_public"] == identity["ed25519_public"], reply
    assert call(s, "POST", "/api/server/remove", {"server_id": gone["server_id"]}, access=True) == (
        200, {"success": True})
    for _ in range(2):  # with two replicas, once on each
        assert auth(gone) == (404, {"error": "Invalid server identity"})
        for lookup in ({"server_id": gone["server_id"]}, {"fingerprint": gone["fingerprint"]}):
            assert call(s, "POST", "/api/identity/get", lookup, access=True) == (404, {"error": "Identity not found"})
        assert auth(servers["kept"])[0] == 200
        assert call(s, "POST", "/api/identity/get", {"server_id": servers["kept"]["server_id"]}, access=True)[0] == 200
    assert call(s, "POST", "/api/server/remove", {"server_id": gone["server_id"]}, access=True) == (
        404, {"error": "Server not found"})
