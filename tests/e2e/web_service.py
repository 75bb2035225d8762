"""Starting the real binary's web service on a free loopback port for end-to-end tests."""

import json
import os
import random
import re
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

TOKEN_RE = re.compile(r"🔐 Access token: ([0-9a-f]{64})\n")


def _ephemeral_ports() -> range:
    """The ports the kernel hands to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(x) for x in f.read().split())
        return range(low, high + 1)
    except (OSError, ValueError):
        return range(32768, 61000)


def free_port() -> int:
    """A loopback port nothing listens on, for a server the test starts next. It lies outside the
    ephemeral range: between this check and the server's bind, any outgoing connection of a test running
    beside this one (thousands of them) could otherwise be given the same port, and the bind fails."""
    ephemeral = _ephemeral_ports()
    for _ in range(200):
        port = random.randint(10000, 65535)
        if port in ephemeral:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:  # no free port outside the range: let the kernel choose one
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# How long a test waits for a line of the audit log. Refusals and the "API" lines are written by the
# service's log writer after the answer has gone out, a moment later; a bound no busy machine reaches.
OUTPUT_WAIT = 15


def read_text(path) -> str:
    """A file's text as far as it is written ("" while it does not exist)."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def wait_for(condition, what, timeout):
    """Polls ``condition`` every 50 ms until it returns a true value, which is returned. Fails after
    ``timeout`` seconds naming ``what`` (a text, or a function giving one at that moment) and the last value
    seen."""
    deadline = time.monotonic() + timeout
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= deadline:
            seen = "" if last is None else f" (last seen: {last!r})"
            raise AssertionError(f"{what() if callable(what) else what}: not within {timeout} s{seen}")
        time.sleep(0.05)


def wait_for_output(read, expected, what=None, timeout=OUTPUT_WAIT):
    """Polls ``read()`` (some output of the service: its standard error, its audit log) until ``expected``
    holds for the text, and returns that text. ``expected`` is a string the text contains, a compiled
    pattern found in it, or a function of the text that returns a true value. Fails after ``timeout``
    seconds naming ``what`` (by default ``expected``) and showing the end of the last text read."""
    if isinstance(expected, str):
        holds = lambda text: expected in text  # noqa: E731
    elif isinstance(expected, re.Pattern):
        holds = lambda text: expected.search(text)  # noqa: E731
    else:
        holds = expected
    last = [""]

    def check():
        last[0] = read()
        return last[0] if holds(last[0]) else None

    return wait_for(check, lambda: f"{what or getattr(expected, 'pattern', expected)!r}\n"
                                   f"--- the last 3000 characters read ---\n{last[0][-3000:]}", timeout)


class WebService:
    """One running ``orv42 --web ...``; output goes to files in the working directory."""

    def __init__(self, binary, cwd, *args, port=None, preexec_fn=None, env=None, tls_ca=None):
        self.port = port or free_port()
        # tls_ca: the service speaks HTTPS (--tls-cert/--tls-key among args); requests trust this CA.
        self.scheme = "https" if tls_ca else "http"
        self.ssl_context = ssl.create_default_context(cafile=tls_ca) if tls_ca else None
        self.cwd = cwd
        self.out_path = os.path.join(cwd, "web.out")
        self.err_path = os.path.join(cwd, "web.err")
        self.args = list(args) or ["--web", "internal", "--listen", f"127.0.0.1:{self.port}"]
        # The suites send many requests from one loopback address to test everything else: the
        # per-client rate limit is off unless a test sets it (test_strangers.py tests it on its own).
        if "--web" in self.args and not any(a.startswith("--rate-limit") for a in self.args):
            self.args = ["--rate-limit", "0", *self.args]
        self.proc = subprocess.Popen(
            [binary, *self.args],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"),
            preexec_fn=preexec_fn,
            env=env,
        )
        self.token = None

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"web service exited with {self.proc.returncode}:\n{self.stderr()}")
            match = TOKEN_RE.search(self.stderr())
            if match and "Starting HTTP server" in self.stdout():
                try:
                    if self.get("/health")[0] == 200:
                        self.token = match.group(1)
                        return self
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("web service did not come up:\n" + self.stderr())

    def stdout(self) -> str:
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self) -> str:
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def audit(self) -> str:
        """The audit log under the working directory ("" before it exists)."""
        return read_text(os.path.join(self.cwd, "log", "orv42", "audit.log"))

    def wait_for_audit(self, expected, what=None, timeout=OUTPUT_WAIT) -> str:
        """The audit log once ``expected`` holds for it (see wait_for_output)."""
        return wait_for_output(self.audit, expected, what, timeout)

    def wait_for_stderr(self, expected, what=None, timeout=OUTPUT_WAIT) -> str:
        """Standard error once ``expected`` holds for it (see wait_for_output)."""
        return wait_for_output(self.stderr, expected, what, timeout)

    def request(self, method, path, body=None, headers=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request(f"{self.scheme}://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=30, context=self.ssl_context) as resp:
                return resp.status, resp.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8")

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body):
        sep = "&" if "?" in path else "?"
        return self.request("POST", f"{path}{sep}token={self.token}", body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
