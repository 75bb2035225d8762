"""The shared store losing its own machine: a primary and its replica (Debian's redis-server, every change
on disk, a password) watched by three sentinels (redis-sentinel), and two replicas of the service on
--store redis-sentinel://... Under a steady stream of registrations, bootstrap-token claims, logins and
set-up polls the primary is killed; the sentinels promote the replica, and every change the service
answered 200 is found on the new primary, no bootstrap token or login outcome went to two readers, the
service serves again without a restart, and the old primary comes back as a replica of the new one."""

import os
import random
import secrets
import subprocess
import threading

import pytest

from cluster import REDIS_SERVER, ClusterService, RedisError, RedisServer, redis_call
from test_login_approval import PROOF, USER, login_server  # noqa: F401 - login_server is a fixture
from test_readme import README, readme_blocks
from test_replicas import STORE_DOWN, call, register_with_code, start_setup, wait_for, waiting_poll
from web_service import free_port

REDIS_SENTINEL = "/usr/bin/redis-sentinel"
MASTER = "orv42"  # the set's name in the README's sentinel.conf
ISSUED = (410, {"error": "Bootstrap token already issued"})


def readme_block(kind):
    """The text of the README's block marked `kind`, with this machine's facts put in by the caller."""
    return next(b.text for b in readme_blocks(README.read_text(encoding="utf-8")) if b.kind == kind)


class DataNode(RedisServer):
    """A redis-server of the set, from the README's store settings and its lines for every server of a
    set (and, for a replica, its replicaof line): this machine's port, password and directory put in."""

    def __init__(self, directory, password, replica_of=None):
        self.replica_of = replica_of
        super().__init__(directory, password=password)

    def start(self, timeout=20):
        conf = os.path.join(self.directory, "redis.conf")
        if not os.path.exists(conf):  # a restart keeps what Sentinel wrote into it since
            text = readme_block("redis.conf") + readme_block("sentinel-data.conf")
            if self.replica_of is not None:
                text += f"replicaof 127.0.0.1 {self.replica_of}\n"
            text = text.replace("PASSWORD", self.password)
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text + f"port {self.port}\ndir {self.directory}\nlogfile {self.log_path}\ndaemonize no\n")
        return self.launch([REDIS_SERVER, conf], timeout)

    def role(self):
        try:
            return self.command("ROLE")[0]
        except (OSError, RedisError):
            return None


class Sentinel:
    """redis-sentinel on a free loopback port watching MASTER, with short failure detection."""

    def __init__(self, directory, primary_port, password):
        if not os.access(REDIS_SENTINEL, os.X_OK):
            raise AssertionError(f"{REDIS_SENTINEL} is missing: run scripts/install-deps.sh (package redis-sentinel)")
        self.directory = str(directory)
        os.makedirs(self.directory, mode=0o700, exist_ok=True)
        self.port = free_port()
        self.config = os.path.join(self.directory, "sentinel.conf")
        self.log_path = os.path.join(self.directory, "sentinel.log")
        text = readme_block("sentinel.conf").replace("PASSWORD", password).replace(
            "port 26379", f"port {self.port}").replace("127.0.0.1 6379", f"127.0.0.1 {primary_port}")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(text + f"dir {self.directory}\nlogfile {self.log_path}\n")
        self.proc = subprocess.Popen([REDIS_SENTINEL, self.config], cwd=self.directory, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._ping(), f"sentinel on port {self.port} answering", 20)

    def _ping(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"redis-sentinel exited with {self.proc.returncode}:\n{self.log()[-3000:]}")
        try:
            return self.command("PING") == "PONG"
        except (OSError, RedisError):
            return False

    def command(self, *args):
        return redis_call(self.port, None, *args)

    def primary_port(self):
        try:
            reply = self.command("SENTINEL", "get-master-addr-by-name", MASTER)
        except (OSError, RedisError):
            return None
        return int(reply[1]) if reply else None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=20)


class SentinelStore:
    """The store as the service's replicas are given it: the sentinels' addresses and the set's name."""

    def __init__(self, sentinels, password):
        self.sentinels, self.password = sentinels, password

    def url(self):
        hosts = ",".join(f"127.0.0.1:{s.port}" for s in self.sentinels)
        return f"redis-sentinel://:{self.password}@{hosts}/{MASTER}"


class SentinelSet:
    """A primary and its replica and three sentinels watching them, in `directory`; stop() ends them."""

    def __init__(self, directory):
        self.password = "pw-" + os.urandom(8).hex()
        self.nodes, self.sentinels = [], []
        try:
            self.primary = DataNode(os.path.join(directory, "primary"), self.password)
            self.nodes.append(self.primary)
            self.replica = DataNode(os.path.join(directory, "replica"), self.password, replica_of=self.primary.port)
            self.nodes.append(self.replica)
            wait_for(lambda: "master_link_status:up" in self.replica.command("INFO", "replication"),
                     "the replica in step with the primary", 30)
            for i in range(3):
                self.sentinels.append(Sentinel(os.path.join(directory, f"sentinel-{i}"), self.primary.port,
                                               self.password))
            # Each sentinel knows the others and the replica: a failover can be agreed on.
            for s in self.sentinels:
                wait_for(lambda s=s: len(s.command("SENTINEL", "sentinels", MASTER)) == 2
                         and len(s.command("SENTINEL", "replicas", MASTER)) == 1,
                         f"sentinel {s.port} knowing the other sentinels and the replica", 60)
        except BaseException:
            self.stop()
            raise
        self.store = SentinelStore(self.sentinels, self.password)

    def wait_promoted(self, node, timeout=60):
        """Waits until every sentinel names `node` the primary and it acts as one."""
        wait_for(lambda: all(s.primary_port() == node.port for s in self.sentinels),
                 "the sentinels naming the replica as the primary", timeout)
        wait_for(lambda: node.role() == "master", "the replica promoted", timeout)

    def stop(self):
        for s in self.sentinels:
            s.stop()
        for n in self.nodes:
            n.stop()


@pytest.fixture
def topology(tmp_path):
    topology = SentinelSet(str(tmp_path))
    yield topology.primary, topology.replica, topology.sentinels, topology.store
    topology.stop()


def source():
    """A loopback source address of its own, so that per-client quotas and rates do not add up."""
    return f"127.{random.randint(1, 250)}.{random.randint(1, 250)}.{random.randint(1, 250)}"


class Stream:
    """A steady stream of lasting changes and claims on both replicas of the service, on threads of its
    own, recording what was answered."""

    def __init__(self, replicas, login_server):
        self.replicas = replicas
        self.failing = login_server(status=500)  # login outcomes wait for a poll
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.registered = []        # server IDs answered 200
        self.claims = {}            # server ID -> bootstrap tokens handed out without the access token
        self.outcomes = {}          # login code -> replies of /api/auth/result that were "approved"
        self.unexpected = []        # anything but 200 and the refusals a failover may cause
        # Two threads of changes and claims; one of set-up polls, which wait in the service meanwhile.
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(3)]
        for t in self.threads:
            t.start()

    def _note(self, what, reply, allowed=(200, 503)):
        if reply.status not in allowed or (reply.status == 503 and reply.body != STORE_DOWN[1]):
            with self.lock:
                self.unexpected.append((what, reply))
            return False
        return reply.status == 200

    def _run(self, i):
        n = 0
        while not self.stop_event.is_set():
            a = self.replicas[n % 2]
            b = self.replicas[(n + 1) % 2]
            n += 1
            try:
                if i == 2:
                    self._setup(a)
                elif (n + i) % 2 == 0:
                    self._register_and_claim(a, b)
                else:
                    self._login(a, b)
            except Exception as e:  # noqa: BLE001 - reported by count() and the test
                with self.lock:
                    self.unexpected.append(("exception", repr(e)))

    def _register_and_claim(self, a, b):
        r = call(a, "POST", "/api/identity/register", {
            "type": "server", "proof": secrets.token_hex(32), "device_id": random.randint(1000, 9999999)},
            access=True)
        if not self._note("register", r):
            return
        server_id = r.body["identity"]["server_id"]
        with self.lock:
            self.registered.append(server_id)
        # Two readers, one on each replica: one gets the token, the other hears it was issued.
        for target in (b, a):
            got = call(target, "GET", f"/api/server/token?server_id={server_id}", source=source())
            if self._note("claim", got, allowed=(200, 410, 503)) and got.status == 200:
                with self.lock:
                    self.claims.setdefault(server_id, []).append(got.body["bootstrap_token"])

    def _login(self, a, b):
        r = call(a, "POST", "/api/auth/init", {"username": USER, "server_addr": self.failing.addr,
                                               "server_id": "srv-1"}, source=source())
        if not self._note("login", r):
            return
        code = r.body["code"]
        approved = call(b, "POST", "/api/auth/approve", {"code": code, "proof": PROOF, "username": USER},
                        source=source())
        if not self._note("approve", approved):
            return
        for target in (a, b):
            got = call(target, "GET", f"/api/auth/result?code={code}", source=source())
            if self._note("result", got) and got.body.get("status") == "approved":
                with self.lock:
                    self.outcomes.setdefault(code, []).append(got.body)

    def _setup(self, a):
        r = call(a, "POST", "/api/server/setup", {"address": "10.0.0.5:7000"}, source=source())
        if not self._note("setup", r):
            return
        got = call(a, "POST", "/api/server/poll", {"code": r.body["code"]}, source=source(), timeout=60)
        self._note("poll", got)

    def count(self):
        """Registrations answered so far; fails at once on an answer no failover explains."""
        with self.lock:
            assert self.unexpected == [], self.unexpected[:10]
            return len(self.registered)

    def finish(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(120)
            assert not t.is_alive(), "a stream thread did not end"


def test_the_store_fails_over_to_its_replica_and_no_acknowledged_change_is_lost(binary, workdir, topology,
                                                                                login_server):  # noqa: F811
    primary, replica, sentinels, store = topology
    service = ClusterService(binary, workdir, redis=store, proxy=False).wait_ready()
    try:
        a, b = service.replicas
        # Every server the sentinels name keeps each change on disk: no warning at start.
        assert "⚠️  The store" not in service.stderr() and "⚠️  Could not" not in service.stderr(), service.stderr()
        stream = Stream((a, b), login_server)
        try:
            wait_for(lambda: stream.count() >= 5, "registrations before the failover", 60)
            primary.kill()
            # While no primary can be reached the store's routes answer 503 and /health says why.
            health = wait_for(lambda: (lambda r: r.body if r.body.get("store") else None)(call(a, "GET", "/health")),
                              "/health reporting the store away", 30)
            assert health["status"] == "degraded" and health["store"]["status"] == "unavailable", health
            wait_for(lambda: all(s.primary_port() == replica.port for s in sentinels),
                     "the sentinels naming the replica as the primary", 60)
            wait_for(lambda: replica.role() == "master", "the replica promoted", 60)
            # The service finds the new primary by itself: changes are answered again on both replicas.
            for target in (a, b):
                wait_for(lambda target=target: call(target, "POST", "/api/identity/register", {
                    "type": "server", "proof": os.urandom(32).hex(), "device_id": 4242}, access=True).status == 200,
                    "registrations answered after the failover", 60)
            assert call(a, "GET", "/health").body.get("status") == "ok"
            # The old primary comes back (as a master with its old data) and is made a replica of the new
            # one; the service never writes to it meanwhile.
            settled = stream.count()
            primary.start()
            wait_for(lambda: primary.role() == "slave" and "master_link_status:up" in primary.command(
                "INFO", "replication"), "the old primary rejoining as a replica", 60)
            wait_for(lambda: stream.count() >= settled + 5, "registrations while the old primary rejoined", 60)
        finally:
            stream.finish()
        assert stream.unexpected == [], stream.unexpected[:10]
        # Every registration answered 200 is on the new primary, and (synced) on the old one.
        assert replica.role() == "master"
        for server_id in stream.registered:
            assert replica.command("HGET", "orv42:servers", server_id) is not None, server_id
        wait_for(lambda: primary.command("DBSIZE") == replica.command("DBSIZE"), "the old primary in step", 30)
        for server_id in stream.registered:
            assert primary.command("HGET", "orv42:servers", server_id) is not None, server_id
        # Handed out once each, across the failover.
        assert all(len(tokens) == 1 for tokens in stream.claims.values()), stream.claims
        assert all(len(outcomes) == 1 for outcomes in stream.outcomes.values()), stream.outcomes
        assert stream.claims and stream.outcomes
        # A set-up poll waiting on one replica is answered when the other registers: the subscriptions
        # followed the primary too.
        code, registration_token = start_setup(a)
        poll = waiting_poll(code, a, b)
        register_with_code(b if poll.target is a else a, code, registration_token)
        assert poll.result(30).status == 200
    finally:
        service.stop()


def test_the_start_checks_the_persistence_of_every_server_the_sentinels_name(binary, workdir, topology):
    primary, replica, sentinels, store = topology
    assert replica.command("CONFIG", "SET", "appendfsync", "everysec") == "OK"
    service = ClusterService(binary, workdir, replicas=1, redis=store, proxy=False).wait_ready()
    try:
        out = service.stderr()
        assert (f"⚠️  The store server redis://127.0.0.1:{replica.port}/0 runs with appendfsync everysec: "
                "a change may be answered before it is on disk (set appendfsync always)") in out, out
        assert f"127.0.0.1:{primary.port}/0 runs" not in out, out
        # The password never shows.
        assert store.password not in out + service.stdout()
    finally:
        service.stop()
