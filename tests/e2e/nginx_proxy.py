"""Debian's nginx in front of the web service, configured as the README tells an operator to.

NginxProxy writes a configuration of its own into a directory (pid file, error log, temporary files all
there), with an upstream named `orv42` holding the target ports and one plain-HTTP server on a free
loopback port whose `location /` is the README's own (read from its ```nginx block: proxy_pass, the Host
and X-Forwarded-For headers, the read timeout), and runs `nginx -c conf -p dir -g 'daemon off;'` as a
child process until stop(). nginx hands requests to the targets in turn and passes over one that refuses
the connection, as it does in front of real replicas.
"""

import grp
import os
import pwd
import re
import resource
import signal
import socket
import subprocess
import time
from pathlib import Path

from web_service import free_port

NGINX = "/usr/sbin/nginx"
README = Path(__file__).resolve().parents[2] / "README.md"


def readme_location() -> list:
    """The directives of `location / { ... }` in the README's nginx block, comments dropped."""
    text = README.read_text(encoding="utf-8")
    block = re.search(r"```nginx\n(.*?)```", text, re.S)
    assert block, "README.md has no ```nginx block"
    location = re.search(r"location / \{\n(.*?)\n\s*\}", block.group(1), re.S)
    assert location, "the README's nginx block has no `location / { ... }`"
    directives = [line.split("#", 1)[0].strip() for line in location.group(1).splitlines()]
    directives = [d for d in directives if d]
    assert any(d.startswith("proxy_pass http://orv42;") for d in directives), directives
    return directives


class NginxProxy:
    """nginx on a free loopback port in front of `targets` (ports on 127.0.0.1), with the README's
    `location /`. `location` replaces those directives (a list of lines) where a test needs others."""

    def __init__(self, directory, targets, location=None):
        if not os.access(NGINX, os.X_OK):
            raise AssertionError(f"{NGINX} is missing: run scripts/install-deps.sh (package nginx-light)")
        self.directory = str(directory)
        os.makedirs(os.path.join(self.directory, "tmp"), mode=0o700, exist_ok=True)
        self.targets = list(targets)
        self.location = list(location) if location is not None else readme_location()
        self.conf_path = os.path.join(self.directory, "nginx.conf")
        self.log_path = os.path.join(self.directory, "error.log")
        self.proc, self.stderr_file = None, None
        # A port another process takes between free_port() and the bind: try another one.
        for attempt in range(5):
            self.port = free_port()
            try:
                self._start()
                break
            except AssertionError:
                if "Address already in use" not in self.log() or attempt == 4:
                    raise

    def log(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _config(self) -> str:
        d = self.directory
        # Two connections per request in flight (the client's and the one to a target): room for the
        # thousands of waiting polls some tests hold, within what this process may open.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        files = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
        lines = []
        if os.geteuid() == 0:
            # A master started as root would run its worker as nobody, who may not write the temporary
            # files into this test's private directory.
            user = pwd.getpwuid(os.geteuid()).pw_name
            lines.append(f"user {user} {grp.getgrgid(os.getegid()).gr_name};")
        lines += [
            "worker_processes 1;",
            f"worker_rlimit_nofile {files};",
            f"pid {d}/nginx.pid;",
            f"error_log {self.log_path} warn;",
            f"events {{ worker_connections {max(512, files - 64)}; }}",
            "http {",
            "    access_log off;",
            *(f"    {kind}_temp_path {d}/tmp/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")),
            "    upstream orv42 {",
            *(f"        server 127.0.0.1:{port};" for port in self.targets),
            "    }",
            "    server {",
            f"        listen 127.0.0.1:{self.port};",
            "        location / {",
            *(f"            {directive}" for directive in self.location),
            "        }",
            "    }",
            "}",
        ]
        return "\n".join(lines) + "\n"

    def _start(self, timeout=20):
        with open(self.conf_path, "w", encoding="utf-8") as f:
            f.write(self._config())
        try:
            os.remove(self.log_path)
        except FileNotFoundError:
            pass
        if self.stderr_file is not None:
            self.stderr_file.close()
        self.stderr_file = open(self.log_path, "ab")
        # A session of its own: should the master ever need killing, its worker goes with it.
        self.proc = subprocess.Popen([NGINX, "-e", self.log_path, "-c", self.conf_path, "-p", self.directory,
                                      "-g", "daemon off;"], cwd=self.directory, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file, start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx exited with {self.proc.returncode}:\n{self.log()[-3000:]}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise AssertionError(f"nginx did not listen on port {self.port} within {timeout} s:\n{self.log()[-3000:]}")

    def stop(self):
        """A fast shutdown (SIGTERM); an nginx that does not end within 20 s is killed with its worker."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.stderr_file is not None:
            self.stderr_file.close()
            self.stderr_file = None
