#!/usr/bin/python3
"""The store failing over under Sentinel, and what the replicas' confirmation costs (not part of the tests).

Starts the set of tests/e2e/test_sentinel.py (a primary, its replica and three sentinels, Debian's
redis-server and redis-sentinel with the README's settings) and one process of the service on it. First
measures the latency of sequential proof-road registrations (each waits for a replica's confirmation,
WAIT) against the same with --store-wait-replicas 0; then keeps registering from a few client threads,
SIGKILLs the primary, and prints how long after the kill the first registration sent after it was
answered 200, and how many registrations meanwhile answered 503. Prints a markdown table.

    bench/sentinel_failover.py build/orv42 [registrations=200] [runs=1]
"""

import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from cluster import ClusterService  # noqa: E402
from test_replicas import call  # noqa: E402
from test_sentinel import SentinelSet  # noqa: E402
from web_service import WebService, free_port  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def register(target, device):
    body = {"type": "server", "proof": os.urandom(32).hex(), "device_id": device}
    return call(target, "POST", "/api/identity/register", body, access=True, timeout=60).status


def latencies(binary, directory, store, count, extra):
    """Seconds each of `count` sequential registrations took on one process started with `extra`."""
    os.makedirs(directory)
    port = free_port()
    service = WebService(binary, directory, "--web", "internal", "--listen", f"127.0.0.1:{port}",
                         "--store", store.url(), *extra, port=port).wait_ready(30)
    try:
        took = []
        for i in range(count):
            start = time.monotonic()
            status = register(service, 1000 + i)
            took.append(time.monotonic() - start)
            assert status == 200, status
        return took
    finally:
        service.stop()


def failover(binary, directory, threads=4):
    topology = SentinelSet(os.path.join(directory, "set"))
    service = None
    try:
        service = ClusterService(binary, os.path.join(directory, "svc"), replicas=1, redis=topology.store,
                                 proxy=False).wait_ready()
        target = service.replicas[0]
        killed_at = [None]
        answered, refused, lock, stop = [], [0], threading.Lock(), threading.Event()

        def client(k):
            n = 0
            while not stop.is_set():
                n += 1
                sent = time.monotonic()
                try:
                    status = register(target, 2000 + k * 100000 + n)
                except OSError:
                    status = None
                with lock:
                    if status == 200 and killed_at[0] is not None and sent > killed_at[0]:
                        answered.append(time.monotonic())
                    elif status == 503:
                        refused[0] += 1

        workers = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(threads)]
        for w in workers:
            w.start()
        time.sleep(2)
        killed_at[0] = time.monotonic()
        topology.primary.kill()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with lock:
                if answered:
                    break
            time.sleep(0.01)
        stop.set()
        for w in workers:
            w.join(120)
        with lock:
            if not answered:
                raise AssertionError("no registration answered within 120 s of the kill")
            return answered[0] - killed_at[0], refused[0]
    finally:
        if service is not None:
            service.stop()
        topology.stop()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orv42")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rows = []
    with tempfile.TemporaryDirectory(prefix="orv42-sentinel-bench-") as tmp:
        topology = SentinelSet(os.path.join(tmp, "set"))
        try:
            confirmed = latencies(binary, os.path.join(tmp, "confirmed"), topology.store, count, [])
            unconfirmed = latencies(binary, os.path.join(tmp, "unconfirmed"), topology.store, count,
                                    ["--store-wait-replicas", "0"])
        finally:
            topology.stop()
        for name, took in (("WAIT for 1 replica (default)", confirmed), ("no WAIT (--store-wait-replicas 0)", unconfirmed)):
            rows.append(f"| registration, {name} | {statistics.median(took) * 1000:.1f} ms p50 | "
                        f"{percentile(took, 99) * 1000:.1f} ms p99 | {len(took)} |")
        for run in range(runs):
            seconds, refused = failover(binary, os.path.join(tmp, f"failover-{run}"))
            rows.append(f"| primary SIGKILLed -> first registration answered 200 (run {run + 1}) | {seconds:.2f} s | "
                        f"{refused} answered 503 meanwhile | |")
    print("| Measure | Value | | n |\n|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
