#!/usr/bin/python3
"""A fleet against one orv42 web service: registers N servers through the proof road (with the access
token, 8 clients), then sends heartbeats from 8 and from 64 clients and stores bootstrap tokens, and
reports rates, p50/p99 latencies, the token file's size and how many times it was replaced.

    bench/fleet.py build/orv42 [servers] [seconds per heartbeat round]

Several binaries can be given (comma-separated) to compare them side by side in one run.
"""

import http.client
import json
import os
import re
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOKEN_RE = re.compile(r"Access token: ([0-9a-f]{64})")


class Client:
    """One keep-alive connection."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def post(self, path, body):
        data = json.dumps(body)
        for attempt in range(2):
            try:
                self.conn.request("POST", path, body=data, headers={"Content-Type": "application/json",
                                                                      "X-Access-Token": self.token})
                resp = self.conn.getresponse()
                return resp.status, resp.read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                if attempt:
                    raise
        return None


class Saves:
    """Counts replacements of the token file by watching its inode (each save renames a new file)."""

    def __init__(self, path):
        self.path, self.count, self.stop = path, 0, False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        last = None
        while not self.stop:
            try:
                ino = os.stat(self.path).st_ino
            except OSError:
                ino = None
            if ino is not None and ino != last:
                if last is not None:
                    self.count += 1
                last = ino
            time.sleep(0.0005)


def start(binary):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    work = tempfile.mkdtemp(prefix="orv42-fleet-")
    err_path = os.path.join(work, "err")
    proc = subprocess.Popen([os.path.abspath(binary), "--web", "internal", "--listen", f"127.0.0.1:{port}"],
                            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(err_path, "wb"))
    for _ in range(400):
        with open(err_path, encoding="utf-8", errors="replace") as f:
            m = TOKEN_RE.search(f.read())
        if m:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    return proc, port, m.group(1), work
            except OSError:
                pass
        time.sleep(0.05)
    proc.kill()
    raise SystemExit(f"{binary} did not start")


def in_parallel(clients, work):
    """Runs work(client, index) on each client's thread; returns the latencies of every call."""
    latencies, lock = [], threading.Lock()

    def run(i, c):
        mine = work(c, i)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return latencies


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


def bench(binary, servers, seconds):
    proc, port, token, work = start(binary)
    path = os.path.join(work, "data", "orv42", "tokens.json")
    saves = Saves(path)
    out = {}
    try:
        ids, lock = [], threading.Lock()

        def register(c, i):
            lat = []
            for _ in range(i, servers, 8):
                t = time.monotonic()
                status, body = c.post("/api/identity/register", {"type": "server", "proof": secrets.token_hex(32),
                                                                 "device_id": 1000})
                lat.append(time.monotonic() - t)
                assert status == 200, body
                with lock:
                    ids.append(json.loads(body)["identity"]["server_id"])
            return lat

        t0 = time.monotonic()
        lat = in_parallel([Client(port, token) for _ in range(8)], register)
        out["register"] = (time.monotonic() - t0, pct(lat, 0.5), pct(lat, 0.99))
        out["saves_register"] = saves.count

        for clients in (8, 64):
            before = saves.count

            def beat(c, i, clients=clients):
                lat, end, k = [], time.monotonic() + seconds, i
                while time.monotonic() < end:
                    t = time.monotonic()
                    status, body = c.post("/api/server/heartbeat", {"server_id": ids[k % len(ids)]})
                    lat.append(time.monotonic() - t)
                    assert status == 200, body
                    k += clients
                return lat

            t0 = time.monotonic()
            lat = in_parallel([Client(port, token) for _ in range(clients)], beat)
            elapsed = time.monotonic() - t0
            out[f"beat{clients}"] = (len(lat) / elapsed, pct(lat, 0.5), pct(lat, 0.99), saves.count - before)

        def store(c, i):
            lat = []
            for k in range(25):
                t = time.monotonic()
                status, body = c.post("/api/server/store-token", {"server_id": ids[(i * 25 + k) % len(ids)],
                                                                  "bootstrap_token": secrets.token_hex(32)})
                lat.append(time.monotonic() - t)
                assert status == 200, body
            return lat

        one = Client(port, token)
        singles = []
        for k in range(10):
            t = time.monotonic()
            one.post("/api/server/store-token", {"server_id": ids[k], "bootstrap_token": secrets.token_hex(32)})
            singles.append(time.monotonic() - t)
        lat = in_parallel([Client(port, token) for _ in range(8)], store)
        out["store"] = (statistics.median(singles) * 1000, pct(lat, 0.5), pct(lat, 0.99))
        out["size"] = os.path.getsize(path)
        out["saves"] = saves.count
    finally:
        saves.stop = True
        proc.terminate()
        proc.wait(30)
    return out


def main():
    binaries = (sys.argv[1] if len(sys.argv) > 1 else "build/orv42").split(",")
    servers = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    for binary in binaries:
        r = bench(binary, servers, seconds)
        print(f"== {binary}: {servers} servers")
        print(f"register (8 clients): {r['register'][0]:.1f} s, p50 {r['register'][1]:.0f} ms, "
              f"p99 {r['register'][2]:.0f} ms, {r['saves_register']} saves")
        for n in (8, 64):
            rate, p50, p99, s = r[f"beat{n}"]
            print(f"heartbeats ({n} clients): {rate:.0f}/s, p50 {p50:.1f} ms, p99 {p99:.1f} ms, {s} saves")
        single, p50, p99 = r["store"]
        print(f"store-token: one alone {single:.1f} ms; 8 clients p50 {p50:.1f} ms, p99 {p99:.1f} ms")
        print(f"token file: {r['size'] / 1e6:.1f} MB, replaced {r['saves']} times in all")


if __name__ == "__main__":
    main()
