#!/usr/bin/python3
"""Replicas on a shared store beside one process without it (not part of the tests).

Starts, one after the other: one process without a store; one replica on a Redis store (Debian's
redis-server with appendonly yes and appendfsync always); the same behind nginx as the tests start it
(the README's configuration, tests/e2e/nginx_proxy.py); two replicas behind that nginx. Against each it runs the approval flow (/api/auth/init,
then /api/auth/approve, whose callback goes to a login server that answers 200 at once) from a fixed
number of client threads for a fixed number of logins, each request on a connection of its own; then
measures how soon a waiting set-up poll answers after a registration (the poll on the first replica,
the registration on the last). Prints a markdown table.

    bench/replicas.py build/orv42 [logins=2000] [threads=16] [wakes=40]
"""

import http.client
import json
import os
import secrets
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from cluster import ClusterService  # noqa: E402
from test_login_approval import LoginServer  # noqa: E402
from web_service import WebService  # noqa: E402

USER = "load.test:red-blue-green.duvo"
PROOF = "ab" * 32


def call(port, method, path, body=None, token=None, timeout=60):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if token:
        headers["X-Access-Token"] = token
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read() or b"null")
    finally:
        conn.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def approvals(port, token, callback_addr, logins, threads):
    """logins approval flows from `threads` clients; (flows per second, latencies in s, failures)."""
    latencies, failures, lock = [], [], threading.Lock()
    left = iter(range(logins))

    def client():
        while True:
            with lock:
                if next(left, None) is None:
                    return
            started = time.monotonic()
            try:
                status, reply = call(port, "POST", "/api/auth/init",
                                     {"username": USER, "server_addr": callback_addr}, token=token)
                if status != 200:
                    raise RuntimeError(f"init {status} {reply}")
                status, reply = call(port, "POST", "/api/auth/approve",
                                     {"code": reply["code"], "proof": PROOF, "username": USER})
                if status != 200 or reply.get("message") != "Authentication successful":
                    raise RuntimeError(f"approve {status} {reply}")
            except Exception as e:  # noqa: BLE001 - counted and shown
                with lock:
                    failures.append(repr(e))
                continue
            with lock:
                latencies.append(time.monotonic() - started)

    begun = time.monotonic()
    workers = [threading.Thread(target=client) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return len(latencies) / (time.monotonic() - begun), latencies, failures


def wake_latencies(poll_port, register_port, token, samples):
    """For each sample: a set-up, a poll known to wait on poll_port (of two polls only the newest waits,
    the older answers at once), a registration on register_port; registration answer -> poll answer."""
    found = []
    for i in range(samples):
        status, reply = call(register_port, "POST", "/api/server/setup", {}, token=token)
        code = reply["code"]
        answers = {}

        def poll(k):
            answers[k] = call(poll_port, "POST", "/api/server/poll", {"code": code}), time.monotonic()

        polls = [threading.Thread(target=poll, args=(k,)) for k in range(2)]
        for p in polls:
            p.start()
        deadline = time.monotonic() + 20
        while not answers and time.monotonic() < deadline:
            time.sleep(0.005)
        if len(answers) != 1:
            raise RuntimeError(f"sample {i}: no poll was superseded: {answers}")
        waiting = 1 - next(iter(answers))
        status, reply = call(register_port, "POST", "/api/identity/register",
                             {"code": code, "type": "server", "proof": secrets.token_hex(32), "device_id": 1000},
                             token=token)
        registered = time.monotonic()
        if status != 200:
            raise RuntimeError(f"sample {i}: registration {status} {reply}")
        polls[waiting].join(30)
        (status, result), answered = answers[waiting]
        if status != 200 or not result or result.get("success") is not True:
            raise RuntimeError(f"sample {i}: poll {status} {result}")
        found.append(max(0.0, answered - registered))
        polls[1 - waiting].join(5)
    return found


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orv42")
    logins = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    wakes = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    callbacks = LoginServer()
    callback_addr = callbacks.addr

    def single(d):
        return WebService(binary, d).wait_ready()

    setups = [
        ("one process, no store", single, lambda s: (s.port, s.port)),
        ("one replica, Redis", lambda d: ClusterService(binary, d, replicas=1, proxy=False).wait_ready(),
         lambda s: (s.port, s.port)),
        ("one replica, Redis, proxy", lambda d: ClusterService(binary, d, replicas=1).wait_ready(),
         lambda s: (s.port, s.port)),
        ("two replicas, Redis, proxy", lambda d: ClusterService(binary, d, replicas=2).wait_ready(),
         lambda s: (s.replicas[0].port, s.replicas[1].port)),
    ]
    rows, failed = [], False
    for name, start, wake_ports in setups:
        service = start(tempfile.mkdtemp(prefix="orv42-replicas-"))
        try:
            approvals(service.port, service.token, callback_addr, 50, threads)  # warm-up
            rate, latencies, failures = approvals(service.port, service.token, callback_addr, logins, threads)
            poll_port, register_port = wake_ports(service)
            wake = wake_latencies(poll_port, register_port, service.token, wakes)
        finally:
            service.stop()
        failed |= bool(failures)
        rows.append((name, rate, statistics.median(latencies), percentile(latencies, 99), len(failures),
                     statistics.median(wake), percentile(wake, 99)))
        print(f"{name}: done" + (f" ({len(failures)} failures, first: {failures[0]})" if failures else ""),
              file=sys.stderr)
    callbacks.close()

    print(f"{logins} approval flows (init + approve, callback answered at once) from {threads} client threads; "
          f"{wakes} set-up wakes (registration answer -> waiting poll's answer; across replicas where two).\n")
    print("| Service | approvals/s | flow p50 ms | flow p99 ms | failures | wake p50 ms | wake p99 ms |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, rate, p50, p99, failures, w50, w99 in rows:
        print(f"| {name} | {rate:.0f} | {p50 * 1000:.1f} | {p99 * 1000:.1f} | {failures} | "
              f"{w50 * 1000:.1f} | {w99 * 1000:.1f} |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
