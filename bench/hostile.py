#!/usr/bin/python3
"""Hostile clients against a real orv42 web service on loopback, bounded in count and time.

Starts the binary (or uses --port of a running one), then: oversized trailers, smuggling-shaped
requests, oversized fields, 20,000 idle connections (from two helper processes, so no single
process needs more descriptors than the machine allows), a slow trickle, connection resets, and a
flood of unauthenticated requests. After each step it checks that /health still answers and the
process is alive, prints what the service did, and exits 1 if the service stopped serving.

    bench/hostile.py build/orv42
"""

import multiprocessing
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request


def health(port, timeout=5):
    start = time.time()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=timeout) as r:
            return r.status, time.time() - start
    except Exception as e:  # noqa: BLE001 - any failure means "not answering"
        return repr(e), time.time() - start


def exchange(port, data, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except OSError:
            pass
        return out


def status_lines(answer):
    return [line.decode("latin-1") for line in answer.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def hold_idle(port, count, ready, release):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            break
    ready.put(len(held))
    release.wait(60)
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    ready.put(closed)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orv42")
    port = 19990
    workdir = tempfile.mkdtemp(prefix="orv42-hostile-")
    proc = subprocess.Popen([binary, "--web", "internal", "--listen", f"127.0.0.1:{port}"], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(workdir, "err.log"), "wb"))
    for _ in range(200):
        if health(port, 1)[0] == 200:
            break
        time.sleep(0.05)
    failures = []
    host = b"Host: 127.0.0.1\r\n"

    def step(name, detail):
        status, took = health(port)
        alive = proc.poll() is None
        print(f"{name:<34} {detail:<58} health={status} in {took * 1000:.0f} ms, alive={alive}")
        if status != 200 or not alive:
            failures.append(name)

    chunked = b"POST /health HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
    for size in (65535, 65536, 200000):
        answer = exchange(port, chunked + b"X-Big: " + b"a" * size + b"\r\n\r\n")
        step(f"trailer field {size} B", " | ".join(status_lines(answer)) or "closed")
    answer = exchange(port, chunked + b"".join(b"X-T%d: %s\r\n" % (i, b"b" * 60000) for i in range(50)) + b"\r\n")
    step("50 trailer fields of 60 KB", " | ".join(status_lines(answer)) or "closed")
    smuggle = b"GET /health HTTP/1.1\r\n" + host + b"\r\n"
    for coding in (b"gzip", b"xchunked", b"chunked, identity"):
        answer = exchange(port, b"POST /health HTTP/1.1\r\n" + host + b"Transfer-Encoding: " + coding + b"\r\n\r\n" +
                          smuggle)
        step(f"TE {coding.decode()} + smuggled GET", f"{len(status_lines(answer))} answer(s): " +
             " | ".join(status_lines(answer)))
    answer = exchange(port, b"GET /health HTTP/1.1\r\n\r\n")
    step("HTTP/1.1 without Host", " | ".join(status_lines(answer)))
    answer = exchange(port, b"GET /health HTTP/1.1\r\n" + host + host + b"\r\n")
    step("two Host fields", " | ".join(status_lines(answer)))
    answer = exchange(port, b"X" * 60000 + b" / HTTP/1.1\r\n" + host + b"\r\n")
    step("60 KB method", " | ".join(status_lines(answer)) or "closed")
    answer = exchange(port, b"GET / HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 70000 + b"\r\n\r\n")
    step("70 KB header field", " | ".join(status_lines(answer)) or "closed")

    ready, release = multiprocessing.Queue(), multiprocessing.Event()
    holders = [multiprocessing.Process(target=hold_idle, args=(port, 10000, ready, release)) for _ in range(2)]
    for h in holders:
        h.start()
    opened = sum(ready.get(timeout=300) for _ in holders)
    step("20,000 idle connections", f"{opened} opened by the clients")
    release.set()
    closed = sum(ready.get(timeout=300) for _ in holders)
    for h in holders:
        h.join()
    step("  ... afterwards", f"{closed} of them had been closed by the service to make room")

    with socket.create_connection(("127.0.0.1", port), timeout=40) as s:
        start = time.time()
        request = b"POST /health HTTP/1.1\r\n" + host + b"Content-Length: 100000\r\n\r\n"
        try:
            for i in range(40):
                s.sendall(request[i:i + 1] if i < len(request) else b"x")
                time.sleep(1)
            answer = s.recv(4096)
        except OSError as e:
            answer = repr(e).encode()
    step("slow trickle (1 byte/s for 40 s)", f"after {time.time() - start:.0f} s: " + answer[:40].decode("latin-1"))

    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(b"POST /api/generate HTTP/1.1\r\n" + host + b"Content-Length: 1000\r\n\r\n{")
        s.close()  # reset mid-request
    step("200 resets mid-request", "sent")

    log = os.path.join(workdir, "log", "orv42", "audit.log")
    before = os.path.getsize(log) if os.path.exists(log) else 0
    start = time.time()
    sent = 0
    while time.time() - start < 5:
        exchange(port, b"POST /api/generate HTTP/1.1\r\n" + host + b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
        sent += 1
    after = os.path.getsize(log) if os.path.exists(log) else 0
    step("flood of 401s for 5 s", f"{sent} requests, audit file grew {after - before} bytes")

    rss = 0
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                rss = line.split()[1]
    print(f"peak resident memory of the service: {rss} kB")
    proc.terminate()
    proc.wait(10)
    if failures:
        print("FAILED: " + ", ".join(failures))
        return 1
    print("the service answered /health after every step")
    return 0


if __name__ == "__main__":
    sys.exit(main())
