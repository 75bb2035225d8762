#!/usr/bin/python3
"""A burst of concurrent wallet derivations from a secret against a fresh orv42 web service.

Starts the binary in a temporary directory, sends N concurrent POST /api/server/generate requests
(Argon2id with 256 MiB each) while /health is asked again and again, and prints how many answered 200,
the mean and worst completion time of the whole burst, how long /health took meanwhile (median and
worst), and the service's peak resident memory (VmHWM) afterwards, also as the growth over its resident
memory before the burst (the arenas are already in it then: the growth is what the runs add).

    bench/burst.py build/orv42 8
    bench/burst.py build/orv42 40
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orv42")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        err = open(os.path.join(work, "err"), "w+")
        proc = subprocess.Popen([binary, "--web", "internal", "--listen", f"127.0.0.1:{port}"], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=err)
        try:
            token = None
            for _ in range(200):
                err.seek(0)
                m = re.search(r"Access token: ([0-9a-f]+)", err.read())
                if m:
                    token = m.group(1)
                    break
                time.sleep(0.05)
            if token is None:
                sys.exit("the service printed no access token")
            time.sleep(2)  # the arenas are faulted in after start; measure the service as it runs
            with open(f"/proc/{proc.pid}/status") as f:
                before = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) // 1024
            results = [None] * count

            def one(i):
                body = json.dumps({"secret": f"burst secret {i}", "mode": 0, "wordCount": 27}).encode()
                req = urllib.request.Request(f"http://127.0.0.1:{port}/api/server/generate?token={token}",
                                             data=body, method="POST")
                start = time.monotonic()
                try:
                    with urllib.request.urlopen(req, timeout=600) as r:
                        status = r.status
                except urllib.error.HTTPError as e:
                    status = e.code
                results[i] = (status, time.monotonic() - start)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
            for t in threads:
                t.start()
            health = []
            while any(t.is_alive() for t in threads):
                start = time.monotonic()
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=60) as r:
                    r.read()
                health.append(time.monotonic() - start)
                time.sleep(0.05)
            for t in threads:
                t.join()
            with open(f"/proc/{proc.pid}/status") as f:
                peak = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) // 1024
            times = [t for _, t in results]
            ok = sum(1 for s, _ in results if s == 200)
            health = sorted(health) or [float("nan")]
            print(f"burst of {count}: {ok}/{count} answered 200; mean {sum(times) / count:.1f} s, "
                  f"worst {max(times):.1f} s; /health meanwhile median {health[len(health) // 2] * 1000:.1f} ms, "
                  f"worst {health[-1] * 1000:.1f} ms; peak resident memory {peak} MiB, "
                  f"{peak - before} MiB over the {before} MiB before the burst")
        finally:
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()
