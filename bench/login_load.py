#!/usr/bin/python3
"""Load on the login-approval routes of a real orv42 web service on loopback (not part of the tests).

Starts the binary and a login server whose callbacks answer after a delay, then runs, at the same
time: N logins started by many clients, status and result polls of all of them, and approvals whose
callbacks wait on the slow login server; meanwhile /health is timed. Prints throughput, latencies
and the service's peak memory; exits 1 if /health stopped answering.

    bench/login_load.py build/orv42 [logins=5000] [callback_delay_s=9]
"""

import concurrent.futures
import http.server
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

USER = "load.test:red-blue-green.duvo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orv42")
    logins = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 9.0

    class Slow(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            time.sleep(delay)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 1024  # all approvals call back at once

    login_port = free_port()
    login = Server(("127.0.0.1", login_port), Slow)
    login.daemon_threads = True
    threading.Thread(target=login.serve_forever, daemon=True).start()

    port = free_port()
    workdir = tempfile.mkdtemp(prefix="orv42-login-load-")
    proc = subprocess.Popen([binary, "--web", "internal", "--listen", f"127.0.0.1:{port}"], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            call(port, "GET", "/health")
            break
        except OSError:
            time.sleep(0.05)

    health_times, stop = [], threading.Event()

    def watch_health():
        while not stop.is_set():
            start = time.time()
            try:
                call(port, "GET", "/health")
                health_times.append(time.time() - start)
            except Exception:  # noqa: BLE001
                health_times.append(float("inf"))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch_health)
    watcher.start()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=256)

    start = time.time()
    codes = list(pool.map(lambda _: call(port, "POST", "/api/auth/init",
                                         {"username": USER, "server_addr": f"127.0.0.1:{login_port}"})["code"],
                          range(logins)))
    t_init = time.time() - start

    start = time.time()
    statuses = list(pool.map(lambda c: call(port, "GET", f"/api/auth/status?code={c}")["status"], codes))
    results = list(pool.map(lambda c: call(port, "GET", f"/api/auth/result?code={c}")["status"], codes))
    t_poll = time.time() - start

    approvals = codes[:200]
    start = time.time()
    approved = list(pool.map(lambda c: call(port, "POST", "/api/auth/approve",
                                            {"code": c, "proof": "ab" * 32, "username": USER})["message"], approvals))
    t_approve = time.time() - start
    stop.set()
    watcher.join()

    with open(f"/proc/{proc.pid}/status") as f:
        peak = next(line.split()[1] for line in f if line.startswith("VmHWM:"))
    proc.terminate()
    proc.wait(10)
    login.shutdown()

    finite = [t for t in health_times if t != float("inf")]
    print(f"{logins} starts: {t_init:.2f} s ({logins / t_init:.0f}/s)")
    print(f"{2 * logins} polls: {t_poll:.2f} s ({2 * logins / t_poll:.0f}/s); "
          f"status pending {statuses.count('pending')}, result pending {results.count('pending')}")
    print(f"200 approvals with {delay:.0f} s callbacks, all at once: {t_approve:.2f} s; "
          f"{approved.count('Authentication successful')} delivered")
    print(f"/health during the run: {len(finite)} answers, median {statistics.median(finite) * 1000:.1f} ms, "
          f"max {max(finite) * 1000:.1f} ms, failures {len(health_times) - len(finite)}")
    print(f"peak resident memory of the service: {peak} kB")
    return 0 if len(finite) == len(health_times) and max(finite) < 2 else 1


if __name__ == "__main__":
    sys.exit(main())
