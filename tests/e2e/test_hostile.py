"""The real web service against hostile surroundings: a log reader that goes away, core dumps, an
oversized trailer, and a flood of refused requests."""

import os
import re
import select
import socket
import subprocess
import time
import urllib.request

from web_service import TOKEN_RE, free_port


def _health(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as resp:
        return resp.status


def _start_with_stderr_pipe(binary, workdir, port):
    proc = subprocess.Popen(
        [binary, "--web", "internal", "--listen", f"127.0.0.1:{port}"],
        cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = b""
    deadline = time.time() + 20
    while time.time() < deadline and b"WEB_SERVER_START" not in seen:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            seen += os.read(proc.stderr.fileno(), 65536)
    token = TOKEN_RE.search(seen.decode("utf-8", "replace")).group(1)
    for _ in range(100):
        try:
            if _health(port) == 200:
                break
        except OSError:
            time.sleep(0.05)
    return proc, token


def test_a_closed_log_pipe_does_not_end_the_service(binary, workdir):
    port = free_port()
    proc, _ = _start_with_stderr_pipe(binary, str(workdir), port)
    try:
        proc.stderr.close()  # the reader of standard error goes away
        for _ in range(5):  # each refusal writes an audit line to the closed pipe
            req = urllib.request.Request(f"http://127.0.0.1:{port}/api/generate", data=b"{}", method="POST")
            try:
                urllib.request.urlopen(req, timeout=10)
            except urllib.error.HTTPError as e:
                assert e.code == 401
        assert proc.poll() is None
        assert _health(port) == 200
    finally:
        proc.kill()
        proc.wait()


def test_no_core_dumps_and_an_oversized_trailer_ends_only_its_connection(binary, workdir):
    port = free_port()
    proc, _ = _start_with_stderr_pipe(binary, str(workdir), port)
    try:
        with open(f"/proc/{proc.pid}/limits") as f:
            core = [line for line in f if line.startswith("Max core file size")][0]
        assert re.search(r"Max core file size\s+0\s+0\s", core), core
        trailer = b"X-Big: " + b"a" * 65536 + b"\r\n\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"1\r\na\r\n0\r\n" + trailer)
            answer = s.recv(4096)
        assert answer.startswith(b"HTTP/1.1 431"), answer[:80]
        assert proc.poll() is None
        assert _health(port) == 200
    finally:
        proc.kill()
        proc.wait()
