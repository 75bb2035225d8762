#!/usr/bin/python3
"""The lock-out attempt against a real orv42 web service: one address floods /api/server/setup (four
threads) and /api/auth/init (two threads) for a while; meanwhile a server on another address sets
itself up (setup, long poll, registration) and a login from that address starts, is approved and
delivered. Prints what the flood got and whether the honest flows completed; exits 1 if one did not.

    bench/lockout.py build/orv42 [seconds]
"""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN_RE = re.compile(r"Access token: ([0-9a-f]{64})")


def call(port, method, path, body=None, source="127.0.0.1", token=None, timeout=60):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["X-Access-Token"] = token
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        text = resp.read().decode()
    finally:
        conn.close()
    try:
        return resp.status, json.loads(text)
    except ValueError:
        return resp.status, text


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/orv42"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    work = tempfile.mkdtemp(prefix="orv42-lockout-")
    err = open(os.path.join(work, "err"), "wb")
    proc = subprocess.Popen([os.path.abspath(binary), "--web", "internal", "--listen", f"127.0.0.1:{port}"],
                            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    token = None
    for _ in range(400):
        with open(os.path.join(work, "err"), encoding="utf-8", errors="replace") as f:
            m = TOKEN_RE.search(f.read())
        if m:
            try:
                if call(port, "GET", "/health")[0] == 200:
                    token = m.group(1)
                    break
            except OSError:
                pass
        time.sleep(0.05)
    if token is None:
        proc.kill()
        sys.exit("the service did not start")

    stop = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()

    def flood(path, body):
        while time.monotonic() < stop:
            status = call(port, "POST", path, body, source="127.0.0.2")[0]
            with lock:
                counts[(path, status)] = counts.get((path, status), 0) + 1

    login = {"username": "eve.mallory:red-blue.duvo", "server_addr": "127.0.0.1:1"}
    floods = [threading.Thread(target=flood, args=("/api/server/setup", {})) for _ in range(4)]
    floods += [threading.Thread(target=flood, args=("/api/auth/init", login)) for _ in range(2)]
    for t in floods:
        t.start()
    time.sleep(min(2.0, seconds / 2))  # the flood has filled its share by now

    ok = True
    # An honest server on another address: setup, poll, registration by the operator, result.
    status, setup = call(port, "POST", "/api/server/setup", {}, source="127.0.0.3")
    print(f"honest setup while flooded: {status}")
    ok &= status == 200
    if status == 200:
        result = {}
        poll = threading.Thread(target=lambda: result.update(
            r=call(port, "POST", "/api/server/poll", {"code": setup["code"]}, source="127.0.0.3")))
        poll.start()
        time.sleep(0.5)
        reg = call(port, "POST", "/api/identity/register", {"code": setup["code"], "type": "server",
                                                            "proof": "ab" * 32, "device_id": 1000}, token=token)
        poll.join(40)
        got = result.get("r", (None, None))
        completed = reg[0] == 200 and got[0] == 200 and isinstance(got[1], dict) and got[1].get("success") is True
        print(f"honest set-up completed: {completed}")
        ok &= completed
    # An honest login from another address: start, approve (the callback fails: the result waits), poll.
    status, started = call(port, "POST", "/api/auth/init", {"username": "ann.lee:red-blue.duvo",
                                                            "server_addr": "127.0.0.1:1"}, source="127.0.0.3")
    print(f"honest login start while flooded: {status}")
    ok &= status == 200
    if status == 200:
        call(port, "POST", "/api/auth/approve", {"code": started["code"], "proof": "ab" * 32,
                                                 "username": "ann.lee:red-blue.duvo"}, source="127.0.0.4")
        status, result = call(port, "GET", f"/api/auth/result?code={started['code']}", source="127.0.0.3")
        completed = status == 200 and result.get("status") == "approved"
        print(f"honest login completed: {completed}")
        ok &= completed

    for t in floods:
        t.join()
    for (path, status), n in sorted(counts.items()):
        print(f"flood {path} -> {status}: {n}")
    proc.terminate()
    proc.wait(10)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
