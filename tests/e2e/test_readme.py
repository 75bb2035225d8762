"""The README's examples, run as written against the real binary, a real redis-server and nginx.

A fenced block of README.md that a reader may run carries an HTML comment on the line before its
fence (invisible on GitHub):

  <!-- runs: sh -->           shell commands; every such block runs, in README order, in one bash
                              session, so variables and functions carry from block to block
  <!-- runs: output -->       what the sh block just before it prints: the text must appear in that
                              output (the number of a "created_at" stands for any time)
  <!-- runs: background -->   one long-running command per line (the replicas), each started in a
                              working directory of its own
  <!-- runs: redis.conf -->   the store's settings: redis-server is started with them
  <!-- runs: nginx.conf -->   nginx's upstream and server blocks: nginx runs them in front of the replicas
  <!-- runs: sentinel-data.conf -->  lines every data server of a Sentinel set adds to redis.conf, and
  <!-- runs: sentinel.conf -->       a sentinel's settings: test_sentinel.py runs a set with them
  <!-- runs: no (reason) -->  a block that cannot run here (a build, root, systemd, a terminal)

Every sh, ini and nginx fence carries one of them, so a new example is either run or excused.

The commands are the README's; only the facts of this machine are put in, as a reader would:
- the addresses 127.0.0.1:9990 (the service), :9991 and :9992 (the replicas), :6379 (the store)
  and `listen 443` become free loopback ports; PASSWORD becomes the store's password; the
  certificate paths name a self-signed pair made for the test;
- `journalctl -u orv42 -o cat` becomes `cat` of the service's standard error, where the journal
  takes the token from; TOKEN holds the access token before the first block (the Web service
  section assumes it), and `orv42` is the binary under test (first on PATH);
- orv42_proof's prompts are answered on a pseudo-terminal with the README's secret and no
  passphrase; the set-up sketch's register_url is registered by the proof road, as the page does,
  once the sketch's poll waits.
"""

import datetime
import grp
import io
import json
import os
import pwd
import re
import shutil
import signal
import ssl
import stat
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pexpect

from cluster import REDIS_SERVER, RedisError, redis_call
from web_service import WebService, free_port

README = Path(__file__).resolve().parents[2] / "README.md"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
SECRET = "correct horse battery staple"
KINDS = {"sh", "output", "background", "redis.conf", "nginx.conf", "sentinel-data.conf", "sentinel.conf", "no"}
MARKER = re.compile(r"^\s*<!-- runs: (\S+)(?: \([^)]*\))? -->$")
STARTUP = 60   # seconds: liveness bound for a process to answer after its start
SESSION = 300  # seconds: liveness bound for the whole shell session


@dataclass
class Block:
    kind: str | None
    info: str
    text: str
    line: int


def readme_blocks(text):
    """Every fenced block with the marker on the line before it (None without one)."""
    lines = text.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        fence = re.match(r"^(\s*)```(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        indent, start = fence.group(1), i
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            i += 1
        body = [line[len(indent):] if line.startswith(indent) else line for line in lines[start + 1:i]]
        marker = MARKER.match(lines[start - 1]) if start > 0 else None
        blocks.append(Block(marker.group(1) if marker else None, fence.group(2), "\n".join(body) + "\n", start + 1))
        i += 1
    return blocks


def test_runnable_looking_blocks_carry_a_marker_and_markers_sit_on_fences():
    text = README.read_text(encoding="utf-8")
    blocks = readme_blocks(text)
    unmarked = [b.line for b in blocks if b.kind is None and b.info in ("sh", "ini", "nginx")]
    assert not unmarked, f"README blocks at lines {unmarked} need a <!-- runs: ... --> marker"
    lines = text.split("\n")
    for n, line in enumerate(lines):
        if line.lstrip().startswith("<!-- runs:"):
            assert MARKER.match(line), f"line {n + 1}: malformed marker {line!r}"
            assert n + 1 < len(lines) and lines[n + 1].lstrip().startswith("```"), f"line {n + 1}: no fence after it"
    for k, b in enumerate(blocks):
        assert b.kind is None or b.kind in KINDS, f"line {b.line}: unknown kind {b.kind!r}"
        if b.kind == "output":
            assert k > 0 and blocks[k - 1].kind == "sh", f"line {b.line}: an output block follows an sh block"


def test_readme_option_table_names_every_option_of_the_parser(option_list):
    table = README.read_text(encoding="utf-8").split("| Option | Value | Default | Meaning |\n", 1)[1].split("\n\n", 1)[0]
    documented = re.findall(r"^\| `--([a-z-]+)` \|", table, re.MULTILINE)
    parsed = re.findall(r"^  --([a-z-]+)(?: |$)", option_list, re.MULTILINE)
    assert documented == parsed


# ---- running the marked blocks ----------------------------------------------------------------------------------

def wait_for(condition, what, timeout):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
        except (OSError, RedisError) as e:
            last = e
        else:
            if last:
                return last
        time.sleep(0.05)
    raise AssertionError(f"{what}: not within {timeout} s (last seen: {last!r})")


def running(proc, log_path, check):
    """check() while `proc` runs; once it has exited, fails at once with its output."""
    if proc.poll() is not None:
        raise AssertionError(f"{proc.args} exited with {proc.returncode}:\n"
                             f"{Path(log_path).read_text(encoding='utf-8', errors='replace')[-3000:]}")
    return check()


def https_get(port, path):
    """GET over TLS from nginx (its certificate is the test's own, so it is not checked)."""
    context = ssl._create_unverified_context()
    with urllib.request.urlopen(f"https://127.0.0.1:{port}{path}", timeout=30, context=context) as resp:
        return resp.status, resp.read().decode()


def https_post(port, path, body):
    context = ssl._create_unverified_context()
    req = urllib.request.Request(f"https://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=30, context=context) as resp:
        return resp.status, resp.read().decode()


def health(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as resp:
        return resp.status == 200


def self_signed_pair(directory):
    """A certificate and key for orv42.example.com (Python's cryptography; no openssl tool needed)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "orv42.example.com")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2)).sign(key, hashes.SHA256()))
    cert_path, key_path = directory / "cert.pem", directory / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


class Processes:
    """The processes a test starts, each in a process group of its own, ended by that group's id."""

    def __init__(self):
        self.started = []

    def start(self, args, cwd, env=None, out=None):
        out = out or os.path.join(cwd, "out.log")
        with open(out, "wb") as log:
            proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.started.append(proc)
        return proc

    def stop(self):
        for proc in reversed(self.started):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()


def normalised(text):
    return re.sub(r'("created_at":\s*)\d+', r"\g<1>0", text)


def test_readme_blocks_run_as_written(binary, workdir):
    blocks = [b for b in readme_blocks(README.read_text(encoding="utf-8")) if b.kind not in (None, "no")]
    kinds = [b.kind for b in blocks]
    assert kinds.count("redis.conf") == kinds.count("nginx.conf") == kinds.count("background") == 1, kinds

    bin_dir = workdir / "bin"
    bin_dir.mkdir()
    (bin_dir / "orv42").symlink_to(os.path.abspath(binary))
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    env.pop("ORV42_STORE", None)
    for name in ("svc", "store", "nginx", "shell"):
        (workdir / name).mkdir()
    store_port, replica_ports, nginx_port = free_port(), [free_port(), free_port()], free_port()
    password = os.urandom(16).hex()
    cert, key = self_signed_pair(workdir / "nginx")
    facts = [
        ("127.0.0.1:9991", f"127.0.0.1:{replica_ports[0]}"), ("127.0.0.1:9992", f"127.0.0.1:{replica_ports[1]}"),
        ("127.0.0.1:6379", f"127.0.0.1:{store_port}"), ("PASSWORD", password),
        ("listen 443 ssl;", f"listen 127.0.0.1:{nginx_port} ssl;"),
        ("/etc/ssl/certs/orv42.example.com.pem", str(cert)), ("/etc/ssl/private/orv42.example.com.key", str(key)),
    ]
    processes = Processes()
    service = None
    try:
        service = WebService(binary, str(workdir / "svc"), env=env).wait_ready()
        facts += [("127.0.0.1:9990", f"127.0.0.1:{service.port}"),
                  ("journalctl -u orv42 -o cat", f"cat {service.err_path}")]

        def put_in(text):
            for old, new in facts:
                text = text.replace(old, new)
            return text

        # The store, with the README's settings and this machine's port and directory after them.
        conf = workdir / "store" / "redis.conf"
        conf.write_text(put_in(next(b.text for b in blocks if b.kind == "redis.conf")) +
                        f'port {store_port}\ndir {workdir / "store"}\nlogfile ""\ndaemonize no\n')
        redis = processes.start([REDIS_SERVER, str(conf)], str(workdir / "store"))
        wait_for(lambda: running(redis, workdir / "store" / "out.log",
                                 lambda: redis_call(store_port, password, "PING") == "PONG"),
                 "redis-server with the README's settings", STARTUP)
        assert redis_call(store_port, password, "CONFIG", "GET", "appendfsync") == ["appendfsync", "always"]

        # The replicas, one line each, each in a directory of its own.
        lines = [line for line in next(b.text for b in blocks if b.kind == "background").splitlines() if line.strip()]
        assert len(lines) == len(replica_ports), lines
        for k, (line, port) in enumerate(zip(lines, replica_ports)):
            directory = workdir / f"replica-{k}"
            directory.mkdir()
            replica = processes.start(["bash", "-c", put_in(line)], str(directory), env=env)
            wait_for(lambda: running(replica, directory / "out.log", lambda: health(port)), f"replica {line!r}", STARTUP)

        # nginx in front of them, with the README's blocks inside an http block of its own.
        nginx_dir = workdir / "nginx"
        # A master started as root would run its worker as nobody, who may not enter this directory.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};\n"
        (nginx_dir / "nginx.conf").write_text(
            (user if os.geteuid() == 0 else "") +
            f"pid {nginx_dir}/nginx.pid;\nerror_log {nginx_dir}/error.log;\nevents {{}}\nhttp {{\n"
            f"access_log off;\n" + "".join(f"{t}_temp_path {nginx_dir}/{t};\n"
                                          for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")) +
            put_in(next(b.text for b in blocks if b.kind == "nginx.conf")) + "}\n")
        nginx = processes.start([NGINX, "-e", str(nginx_dir / "error.log"), "-c", str(nginx_dir / "nginx.conf"),
                                 "-p", str(nginx_dir), "-g", "daemon off;"], str(nginx_dir))
        wait_for(lambda: running(nginx, nginx_dir / "error.log", lambda: https_get(nginx_port, "/health")[0] == 200),
                 "nginx with the README's blocks", STARTUP)
        for _ in replica_ports:  # round robin: each replica answers through it once
            assert json.loads(https_get(nginx_port, "/health")[1])["status"] == "ok"
        status, body = https_post(nginx_port, "/api/server/setup", {})
        assert status == 200 and json.loads(body)["register_url"].startswith(f"http://127.0.0.1:{nginx_port}/"), body

        # Every sh block, in order, in one bash session; standard output goes to a file, split by
        # separators, while the terminal carries the prompts of orv42_proof and standard error.
        shell_out = workdir / "shell" / "stdout"
        script = [f'exec >"{shell_out}"', f"TOKEN={service.token}"]
        for k, b in enumerate(blocks):
            if b.kind == "sh":
                script += [f"printf '\\036begin {k}\\036'", put_in(b.text).rstrip("\n"), f"printf '\\036end {k} %d\\036' $?"]
        (workdir / "shell" / "readme.sh").write_text("\n".join(script) + "\n")
        registrar = Registrar(service, shell_out)
        registrar.start()
        child = pexpect.spawn("bash", [str(workdir / "shell" / "readme.sh")], cwd=str(workdir / "shell"),
                              env=dict(env, TERM="dumb"), encoding="utf-8", timeout=5, dimensions=(50, 300))
        terminal = io.StringIO()
        child.logfile_read = terminal
        deadline = time.monotonic() + SESSION
        try:
            while True:
                assert time.monotonic() < deadline, f"the README's blocks did not finish within {SESSION} s"
                assert registrar.error is None, registrar.error
                i = child.expect(["Master secret: ", r"Passphrase \(Enter for none\): ", pexpect.EOF, pexpect.TIMEOUT])
                if i == 0:
                    child.sendline(SECRET)
                elif i == 1:
                    child.sendline("")
                elif i == 2:
                    break
            child.close()
        finally:
            if child.isalive():
                child.terminate(force=True)
            registrar.finished.set()
        registrar.join(SESSION)
        assert registrar.error is None, registrar.error
        shown = terminal.getvalue()
        assert child.exitstatus == 0, f"the session ended with {child.exitstatus}:\n{shown}"

        out = shell_out.read_text(encoding="utf-8")
        printed = {int(k): text for k, text in re.findall(r"\x1ebegin (\d+)\x1e(.*?)\x1eend \1 0\x1e", out, re.DOTALL)}
        for k, b in enumerate(blocks):
            if b.kind == "sh":
                assert k in printed, f"README line {b.line}: the block failed or did not end:\n{out!r}\n{shown}"
            if b.kind == "output":
                assert normalised(b.text.strip()) in normalised(printed[k - 1]), (
                    f"README line {b.line}: the block before it printed\n{printed[k - 1]}\nstandard error:\n{shown}")

        # The files the blocks write with private keys are the owner's alone.
        for name, key_field in (("keys.json", "dilithium_private"), ("tokens-backup.json", "servers")):
            path = workdir / "shell" / name
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, name
            assert key_field in json.loads(path.read_text()), name
    finally:
        processes.stop()
        if service is not None:
            service.stop()


class Registrar(threading.Thread):
    """Plays the person at the registration page for the set-up sketch: once the sketch printed its
    register_url and its poll waits, registers a server with the URL's code and token."""

    PROOF = "ab" * 32  # any proof the page could have computed

    def __init__(self, service, shell_out):
        super().__init__(daemon=True)
        self.service, self.shell_out, self.error = service, shell_out, None
        self.finished = threading.Event()  # the session ended: stop waiting for the URL

    def printed_url(self):
        match = re.search(r"open: (\S+)", self.shell_out.read_text(encoding="utf-8"))
        return match or self.finished.is_set()

    def run(self):
        try:
            found = wait_for(self.printed_url, "the set-up sketch's register_url", SESSION)
            if found is True:
                raise AssertionError("the session ended before the set-up sketch printed its register_url")
            url = found.group(1)
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
            code, token = query["code"][0], query["token"][0]
            # A poll of our own on the code: the sketch's poll, when it comes or comes again, replaces
            # it, and it answers "pending" at once; from then on the sketch's poll is the one waiting.
            began = time.monotonic()
            status, body = self.service.request("POST", "/api/server/poll", {"code": code})
            assert (status, json.loads(body)) == (200, {"status": "pending"}), body
            assert time.monotonic() - began < 25, "the sketch's poll did not come: ours waited out its 30 s"
            status, body = self.service.request("POST", f"/api/identity/register?token={token}",
                                                {"code": code, "type": "server", "proof": self.PROOF, "device_id": 1000})
            assert status == 200, body
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            self.error = e
