"""Several replicas of the web service sharing one store, for the end-to-end tests and the benches.

RedisServer runs Debian's redis-server on a free loopback port in a directory of its own, with a
password and every change on disk before it answers; it can be stopped, killed and started again on
the same port and data. ClusterService starts replicas of the real binary (each in its own working
directory, all on that store, with --trust-proxy) behind nginx configured as the README says
(nginx_proxy.NginxProxy): each request goes to the next replica in turn, a client sees one address as it
would behind any load balancer, and a replica takes the client's address from the X-Forwarded-For nginx
appends, so per-address quotas keep working through it. ClusterService answers the calls the tests make
of a WebService (port, token, request, get, post, stdout, stderr, stop); the replicas and the store are
there for tests that aim at one of them.
"""

import os
import secrets
import signal
import socket
import subprocess
import time

from nginx_proxy import NginxProxy
from web_service import WebService, free_port

REDIS_SERVER = "/usr/bin/redis-server"


class RedisError(Exception):
    """An error reply of the store."""


def _encode(args) -> bytes:
    out = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = arg if isinstance(arg, bytes) else str(arg).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(out)


class _Reader:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def line(self) -> bytes:
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the store closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exactly(self, n) -> bytes:
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the store closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def reply(self):
        line = self.line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self.exactly(n).decode("utf-8", "replace")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise ConnectionError(f"unexpected reply from the store: {line!r}")


def redis_call(port, password, *command, timeout=5.0):
    """One command on a connection of its own (after AUTH when there is a password). An error reply
    raises RedisError; an unreachable store raises OSError."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        reader = _Reader(sock)
        if password:
            sock.sendall(_encode(["AUTH", password]))
            if isinstance(answer := reader.reply(), RedisError):
                raise answer
        sock.sendall(_encode(command))
        answer = reader.reply()
    if isinstance(answer, RedisError):
        raise answer
    return answer


class RedisServer:
    """Debian's redis-server on loopback, in `directory`, with append-only persistence
    (`appendfsync` always unless told otherwise) and a random password."""

    def __init__(self, directory, password=None, appendonly="yes", appendfsync="always"):
        if not os.access(REDIS_SERVER, os.X_OK):
            raise AssertionError(f"{REDIS_SERVER} is missing: run scripts/install-deps.sh (package redis-server)")
        self.directory = str(directory)
        os.makedirs(self.directory, mode=0o700, exist_ok=True)
        self.password = password if password is not None else secrets.token_hex(16)
        self.appendonly, self.appendfsync = appendonly, appendfsync
        self.log_path = os.path.join(self.directory, "redis.log")
        self.proc = None
        # A port another process takes between free_port() and the bind: try another one.
        for attempt in range(5):
            self.port = free_port()
            try:
                self.start()
                break
            except AssertionError:
                if "Address already in use" not in self.log() or attempt == 4:
                    raise

    def url(self, db=0, password=None) -> str:
        """The store's address as the replicas take it: redis://:PASSWORD@127.0.0.1:PORT/DB."""
        pw = self.password if password is None else password
        return f"redis://{':' + pw + '@' if pw else ''}127.0.0.1:{self.port}/{db}"

    def described(self, db=0) -> str:
        """The address as the replicas name it in their messages (never with the password)."""
        return f"redis://127.0.0.1:{self.port}/{db}"

    def log(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, timeout=20):
        """Starts the server (on the same port and data as before) and waits until it answers PING
        with its data loaded."""
        return self.launch([REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.directory,
                            "--save", "", "--appendonly", self.appendonly, "--appendfsync", self.appendfsync,
                            "--daemonize", "no", "--logfile", self.log_path, "--requirepass", self.password],
                           timeout)

    def launch(self, args, timeout):
        """Runs redis-server with args and waits (bounded) until it answers PING with its data loaded."""
        # A session of its own: kill() ends the children redis forks (an append-only file rewrite, a
        # copy for a replica) with it, so none writes into the directory of the server started next.
        self.proc = subprocess.Popen(args, cwd=self.directory, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + timeout
        last = "no answer yet"
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"redis-server exited with {self.proc.returncode}:\n{self.log()[-3000:]}")
            try:
                if self.command("PING") == "PONG":
                    return self
            except (OSError, RedisError) as e:  # refused, or still loading its data
                last = repr(e)
            time.sleep(0.02)
        raise AssertionError(f"redis-server did not answer within {timeout} s ({last}):\n{self.log()[-3000:]}")

    def command(self, *args, timeout=5.0):
        return redis_call(self.port, self.password, *args, timeout=timeout)

    @property
    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """SIGKILL, as a crash: what was acknowledged is on disk (appendfsync always)."""
        if self.alive:
            os.killpg(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=30)

    def stop(self):
        """A graceful shutdown (SIGTERM); a server that does not end within 20 s is killed."""
        if self.alive:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.kill()

    def restart(self, kill=True):
        self.kill() if kill else self.stop()
        return self.start()


class ClusterService:
    """`replicas` replicas of ``orv42 --web internal --trust-proxy --store ...`` on one store, behind
    nginx (none with proxy=False: the address is then the first replica's). Each replica runs in `workdir`/replica-a, replica-b, ...; the store (unless one is given)
    in `workdir`/store. `env`: the replicas' environment (default: this process's)."""

    def __init__(self, binary, workdir, replicas=2, redis=None, env=None, proxy=True):
        self.binary, self.workdir, self.env = binary, str(workdir), env
        self.cwd = self.workdir
        # The replicas and the proxy speak plain HTTP.
        self.scheme, self.ssl_context = "http", None
        self.owns_redis = redis is None
        self.redis = redis or RedisServer(os.path.join(self.workdir, "store"))
        self.replicas = []
        try:
            for i in range(replicas):
                self.replicas.append(self._start(i, free_port()))
        except BaseException:
            self.stop()
            raise
        try:
            self.proxy = NginxProxy(os.path.join(self.workdir, "proxy"), [r.port for r in self.replicas]) if proxy else None
        except BaseException:
            self.stop()
            raise
        self.port = self.proxy.port if proxy else self.replicas[0].port
        self.token = None

    @staticmethod
    def name(i) -> str:
        return "replica-" + "abcdefghijklmnopqrstuvwxyz"[i]

    def _start(self, i, port):
        cwd = os.path.join(self.workdir, self.name(i))
        os.makedirs(cwd, exist_ok=True)
        return WebService(self.binary, cwd, "--web", "internal", "--trust-proxy", "--listen", f"127.0.0.1:{port}",
                          "--store", self.redis.url(), port=port, env=self.env)

    def wait_ready(self, timeout=30):
        """Waits for every replica (bounded) and checks that all print the same access token; stops
        everything it started when that fails."""
        try:
            for r in self.replicas:
                r.wait_ready(timeout)
            tokens = {r.token for r in self.replicas}
            assert len(tokens) == 1, f"the replicas print different access tokens: {tokens}"
        except BaseException:
            self.stop()
            raise
        self.token = tokens.pop()
        return self

    def restart_replica(self, i, timeout=30):
        """Starts replica i again (after a kill or a stop) in its own directory, on its own port."""
        old = self.replicas[i]
        old.stop()
        self.replicas[i] = self._start(i, old.port)
        return self.replicas[i].wait_ready(timeout)

    # The calls the tests make of a WebService, through nginx.
    request = WebService.request
    get = WebService.get
    post = WebService.post

    def stdout(self) -> str:
        return "".join(r.stdout() for r in self.replicas)

    def stderr(self) -> str:
        """Both replicas' standard error, one after the other (each in its own order)."""
        return "".join(r.stderr() for r in self.replicas)

    def audit_logs(self):
        """Each replica's audit trail (its own file under its working directory), in replica order."""
        texts = []
        for r in self.replicas:
            try:
                with open(os.path.join(r.cwd, "log", "orv42", "audit.log"), encoding="utf-8", errors="replace") as f:
                    texts.append(f.read())
            except FileNotFoundError:
                texts.append("")
        return texts

    def audit(self) -> str:
        """Every replica's audit trail, one after the other."""
        return "".join(self.audit_logs())

    # Waits for a line in the replicas' output, as on one WebService (see web_service.wait_for_output).
    wait_for_audit = WebService.wait_for_audit
    wait_for_stderr = WebService.wait_for_stderr

    def stop(self):
        if getattr(self, "proxy", None) is not None:
            self.proxy.stop()
        for r in self.replicas:
            r.stop()
        if self.owns_redis:
            self.redis.stop()


def cluster_mode() -> bool:
    """Whether the suites that can run on several replicas should (ORV42_E2E_CLUSTER=1)."""
    return os.environ.get("ORV42_E2E_CLUSTER") == "1"
