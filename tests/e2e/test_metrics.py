"""GET /metrics scraped by a real Prometheus (Debian's prometheus, started by the test with the README's
scrape configuration and the alert rules of dist/): the token guard on the service's port and none on
the --metrics-listen address, the exposition accepted by promtool, and the counts of logins, set-ups,
callbacks, queues, saves and refusals read back through Prometheus' query API."""

import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from cluster import ClusterService
from web_service import WebService, free_port

REPO = Path(__file__).resolve().parents[2]
ALERT_RULES = REPO / "dist" / "orv42-alerts.yml"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
USER = "alice.smith:red-blue-green.duvo"
PROOF = "ab" * 32
# Liveness bounds (seconds): Prometheus answering after its start, and a scraped value showing up
# (scrapes every second; a busy machine may take many of those).
STARTUP = 60
SEEN = 60


def readme_scrape_config():
    """The README's Prometheus configuration block (the YAML fence of the Metrics section)."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text[text.index("\n## Metrics\n"):]
    match = re.search(r"```yaml\n(.*?)```", section, re.S)
    assert match, "the Metrics section has no YAML block"
    return match.group(1)


def call(port, path, headers=None, method="GET", source="127.0.0.1", body=None):
    """One request on its own connection from a loopback source address: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    try:
        if body is None and method == "POST":
            body = b"{}"
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8")
    finally:
        conn.close()


class Prometheus:
    """A Prometheus server of the test's own: configuration, data and port in a temporary directory."""

    def __init__(self, directory, config):
        self.port = free_port()
        self.config = directory / "prometheus.yml"
        self.config.write_text(config, encoding="utf-8")
        self.log = open(directory / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={self.config}", f"--storage.tsdb.path={directory / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + STARTUP
        while True:
            assert self.proc.poll() is None, "prometheus exited:\n" + self.output()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=5) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            assert time.monotonic() < deadline, "prometheus did not become ready:\n" + self.output()
            time.sleep(0.2)

    def output(self):
        return Path(self.log.name).read_text(errors="replace")

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            reply = json.loads(r.read())
        assert reply["status"] == "success", reply
        return reply["data"]

    def value(self, expr):
        """The value of an instant query with one series, or None while it has none."""
        result = self.api("query", query=expr)["result"]
        assert len(result) <= 1, (expr, result)
        return float(result[0]["value"][1]) if result else None

    def wait_for(self, expr, check, what):
        """Polls the query until check(value) holds; fails with the last value after SEEN seconds."""
        deadline = time.monotonic() + SEEN
        while True:
            value = self.value(expr)
            if value is not None and check(value):
                return value
            assert time.monotonic() < deadline, f"{what}: {expr} is {value}"
            time.sleep(0.5)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def start_prometheus(workdir, token, ports, private_port):
    """Prometheus with the README's configuration, scraping every second: the token job on the given
    ports, the other job on private_port."""
    token_file = workdir / "orv42.token"
    token_file.write_text(token)
    token_file.chmod(0o600)
    config = readme_scrape_config()
    targets = '", "'.join(f"127.0.0.1:{port}" for port in ports)
    for old, new in [("scrape_interval: 15s", "scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s"),
                     ("/etc/prometheus/orv42-alerts.yml", str(ALERT_RULES)),
                     ("/etc/prometheus/orv42.token", str(token_file)),
                     ("127.0.0.1:9990", targets),
                     ("10.0.0.2:9100", f"127.0.0.1:{private_port}")]:
        assert old in config, old
        config = config.replace(old, new)
    return Prometheus(workdir, config)


@pytest.fixture
def stack(binary, workdir):
    """The service (rate-limited strangers, a --metrics-listen address) and a Prometheus that scrapes it
    both ways with the README's configuration."""
    port, metrics_port = free_port(), free_port()
    service = WebService(binary, str(workdir), "--rate-limit", "1", "--rate-burst", "20", "--web", "internal",
                         "--listen", f"127.0.0.1:{port}", "--metrics-listen", f"127.0.0.1:{metrics_port}",
                         port=port).wait_ready()
    service.metrics_port = metrics_port
    prometheus = start_prometheus(workdir, service.token, [port], metrics_port)
    yield service, prometheus
    prometheus.stop()
    service.stop()


# ---- The route and its guard ------------------------------------------------------------------------------------

def test_token_on_the_service_port_none_on_the_metrics_address(stack):
    service, _ = stack
    main, private = service.port, service.metrics_port
    token = service.token
    cases = [
        # (port, path, method, headers, status)
        (main, "/metrics", "GET", {}, 401),
        (main, "/metrics", "GET", {"Authorization": "Bearer " + token[:-1] + "0"}, 401),
        (main, "/metrics", "GET", {"Authorization": "Bearer"}, 401),
        (main, "/metrics", "GET", {"Authorization": "Basic " + token}, 401),
        (main, "/metrics", "GET", {"Authorization": token}, 401),
        (main, "/metrics", "GET", {"Authorization": "Bearer " + token}, 200),
        (main, "/metrics", "GET", {"Authorization": "bearer  " + token}, 200),
        (main, "/metrics", "GET", {"X-Access-Token": token}, 200),
        (main, f"/metrics?token={token}", "GET", {}, 200),
        (main, "/metrics", "POST", {"Authorization": "Bearer " + token}, 405),
        (private, "/metrics", "GET", {}, 200),
        (private, "/metrics", "HEAD", {}, 200),
        (private, "/metrics", "POST", {}, 405),
        (private, "/health", "GET", {}, 404),
        (private, "/api/server/list", "GET", {"X-Access-Token": token}, 404),
    ]
    for port, path, method, headers, status in cases:
        got, got_headers, body = call(port, path, headers, method)
        assert got == status, (port, path, method, headers, got, body[:200])
        if status == 200 and method == "GET":
            assert got_headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
            assert "# TYPE orv42_http_requests_total counter" in body


def test_promtool_accepts_the_exposition(stack):
    service, _ = stack
    # Some traffic first, so that histograms and labelled series hold values.
    service.get("/health")
    service.post("/api/server/setup", {"address": "10.0.0.5:7000"})
    status, _, body = call(service.metrics_port, "/metrics")
    assert status == 200
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # No label value comes from a request: only the fixed route patterns, never a code or a path.
    routes = set(re.findall(r'route="([^"]*)"', body))
    assert "/api/server/setup" in routes and "/health" in routes
    assert not any(re.search(r"[0-9a-f]{16}", route) for route in routes), routes


# ---- Prometheus reads the counts ------------------------------------------------------------------------------

class LoginServer:
    """A login server that answers every callback with a fixed status."""

    def __init__(self, status):
        outer_status = status

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the library's name
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(outer_status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.port = free_port()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def start_login(service, server_port):
    status, text = service.request("POST", "/api/auth/init",
                                   {"username": USER, "server_addr": f"127.0.0.1:{server_port}", "server_id": "srv-1"})
    assert status == 200, text
    return json.loads(text)["code"]


def approve(service, code):
    status, text = service.request("POST", "/api/auth/approve", {"code": code, "proof": PROOF, "username": USER})
    assert status == 200, text
    return json.loads(text)


def test_prometheus_scrapes_the_counts(stack):
    service, prom = stack
    job = '{job="orv42"}'
    # Both jobs scrape: the token from the credentials file on the service's port, none on the other.
    prom.wait_for('up{job="orv42"}', lambda v: v == 1, "the service's port is scraped with the token")
    prom.wait_for('up{job="orv42-metrics-listen"}', lambda v: v == 1, "the metrics address is scraped")

    # Set-ups: two pending, and a poll that waits on one of them.
    codes = []
    for _ in range(2):
        status, text = service.request("POST", "/api/server/setup", {"address": "10.0.0.5:7000"})
        assert status == 200, text
        codes.append(json.loads(text)["code"])

    def poll():
        try:
            call(service.port, "/api/server/poll", {"Content-Type": "application/json"}, "POST",
                 body=json.dumps({"code": codes[0]}).encode())
        except OSError:
            pass  # the service stopped while the poll waited

    threading.Thread(target=poll, daemon=True).start()
    prom.wait_for('orv42_http_polls_waiting{job="orv42"}', lambda v: v == 1, "the waiting poll")
    # Logins: one whose callback is delivered, one whose callback fails and is then cancelled, one that
    # stays pending.
    delivered, failing = LoginServer(200), LoginServer(500)
    try:
        assert approve(service, start_login(service, delivered.port))["message"] == "Authentication successful"
        code = start_login(service, failing.port)
        assert approve(service, code)["message"] == "Authentication successful (callback pending)"
        assert json.loads(service.request("POST", "/api/auth/cancel", {"code": code})[1]) == {"success": True}
        start_login(service, delivered.port)
    finally:
        delivered.close()
        failing.close()
    # A memory-hard run (a legacy secret route) and a save of the token file (a server registered by proof).
    status, text = service.post("/api/server/generate", {"secret": "correct horse battery staple", "mode": 0,
                                                         "wordCount": 12})
    assert status == 200, text
    status, text = service.post("/api/identity/register", {"type": "server", "proof": "cd" * 32, "device_id": 4242})
    assert status == 200, text
    # Refusals: a Host that names another site, and a stranger over its rate.
    assert call(service.port, "/", {"Host": "evil.example"})[0] == 421
    answers = [call(service.port, "/", source="127.0.0.9")[0] for _ in range(40)]
    assert 429 in answers, answers

    checks = [
        (f'orv42_setups_pending{job}', lambda v: v == 2, "two set-ups pending"),
        (f'orv42_logins_pending{job}', lambda v: v == 1, "one login pending"),
        ('orv42_http_requests_total{job="orv42",route="/api/server/setup",status_class="2xx"}', lambda v: v == 2,
         "the set-ups counted under their route"),
        ('orv42_http_requests_total{job="orv42",route="/api/auth/init",status_class="2xx"}', lambda v: v == 3,
         "the logins counted under their route"),
        ('orv42_http_requests_total{job="orv42",route="other",status_class="4xx"}',
         lambda v: v == answers.count(429) + 1, "the requests refused before routing counted under no route"),
        ('orv42_http_request_duration_seconds_count{job="orv42",route="/api/server/generate"}', lambda v: v == 1,
         "the derivation's latency observed"),
        ('orv42_callbacks_total{job="orv42",outcome="delivered"}', lambda v: v == 1, "one callback delivered"),
        ('orv42_callbacks_total{job="orv42",outcome="failed"}', lambda v: v == 1, "one callback failed"),
        ('orv42_callback_duration_seconds_count{job="orv42"}', lambda v: v == 2, "both callbacks timed"),
        ('orv42_logins_ended_total{job="orv42",outcome="approved"}', lambda v: v == 1, "one login approved"),
        ('orv42_logins_ended_total{job="orv42",outcome="callback_failed"}', lambda v: v == 1,
         "one approval's callback failed"),
        ('orv42_logins_ended_total{job="orv42",outcome="cancelled"}', lambda v: v == 1, "one login cancelled"),
        ('orv42_logins_ended_total{job="orv42",outcome="verified"}', lambda v: v == 0, "none verified"),
        ('orv42_queue_tasks_admitted_total{job="orv42",queue="memory_hard"}', lambda v: v == 1,
         "the memory-hard run admitted"),
        ('orv42_queue_wait_seconds_count{job="orv42",queue="memory_hard"}', lambda v: v == 1,
         "the memory-hard run's wait observed"),
        ('orv42_queue_tasks_waiting{job="orv42",queue="memory_hard"}', lambda v: v == 0, "nothing left waiting"),
        ('orv42_queue_tasks_refused_total{job="orv42",queue="memory_hard"}', lambda v: v == 0, "nothing refused"),
        ('orv42_file_saves_total{job="orv42",file="tokens"}', lambda v: v >= 1, "the token file saved"),
        ('orv42_file_save_failures_total{job="orv42",file="tokens"}', lambda v: v == 0, "no save failed"),
        ('orv42_refusals_total{job="orv42",kind="host"}', lambda v: v == 1, "the foreign Host refused"),
        ('orv42_refusals_total{job="orv42",kind="rate_limit"}', lambda v: v == answers.count(429),
         "every 429 counted"),
        ('orv42_http_connections_open{job="orv42"}', lambda v: v >= 1, "the scrape's own connection open"),
        ('orv42_http_connections_accepted_total{job="orv42"}', lambda v: v >= 50, "every connection counted"),
        ('orv42_process_resident_memory_bytes{job="orv42"}', lambda v: v > 1 << 20, "resident memory read"),
        ('orv42_process_open_fds{job="orv42"}', lambda v: v >= 3, "descriptors counted"),
    ]
    for expr, check, what in checks:
        prom.wait_for(expr, check, what)
    # Both addresses expose the same process's numbers.
    same = 'orv42_refusals_total{job="orv42-metrics-listen",kind="host"}'
    prom.wait_for(same, lambda v: v == 1, "the metrics address shows the same counts")


def test_alert_rules_check_and_load(stack):
    _, prom = stack
    checked = subprocess.run([PROMTOOL, "check", "rules", str(ALERT_RULES)], capture_output=True, text=True,
                             timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS: 3 rules found" in checked.stdout
    # Prometheus loaded them from the README's rule_files and evaluates them against the scraped series.
    deadline = time.monotonic() + SEEN
    while True:
        groups = prom.api("rules")["groups"]
        rules = [rule for group in groups for rule in group["rules"]]
        evaluated = [rule for rule in rules if not rule.get("lastEvaluation", "0001").startswith("0001")]
        if len(rules) == 3 and all(rule["health"] == "ok" for rule in rules) and len(evaluated) == 3:
            break
        assert time.monotonic() < deadline, rules
        time.sleep(0.5)
    assert sorted(rule["name"] for rule in rules) == ["Orv42DerivationsRefused", "Orv42Down", "Orv42ServerErrors"]
    assert all(rule["state"] == "inactive" for rule in rules), rules


# ---- Replicas ---------------------------------------------------------------------------------------------------

def test_each_replica_exposes_its_own_numbers_and_the_stores_state(binary, workdir):
    cluster = ClusterService(binary, workdir, proxy=False).wait_ready()
    prom = None
    try:
        a, b = cluster.replicas
        prom = start_prometheus(workdir, cluster.token, [a.port, b.port], free_port())
        # The two take this address's whole quota of pending set-ups (100, counted in the store); the next
        # one is refused.
        for replica, setups in ((a, 99), (b, 1)):
            for _ in range(setups):
                status, text = replica.request("POST", "/api/server/setup", {"address": "10.0.0.5:7000"})
                assert status == 200, text
        assert a.request("POST", "/api/server/setup", {"address": "10.0.0.5:7000"})[0] == 429

        def of(replica, series, labels=""):
            return f'{series}{{job="orv42",instance="127.0.0.1:{replica.port}"{labels}}}'

        setup_route = ',route="/api/server/setup",status_class="2xx"'
        prom.wait_for(of(a, "orv42_http_requests_total", setup_route), lambda v: v == 99, "replica a's own set-ups")
        prom.wait_for(of(b, "orv42_http_requests_total", setup_route), lambda v: v == 1, "replica b's own set-ups")
        for replica in (a, b):
            prom.wait_for(of(replica, "orv42_store_up"), lambda v: v == 1, "the store reached")
            prom.wait_for(of(replica, "orv42_store_calls_total", ',outcome="ok"'), lambda v: v >= 1, "store calls")
            prom.wait_for(of(replica, "orv42_store_call_duration_seconds_count"), lambda v: v >= 1, "store calls timed")
        prom.wait_for(of(a, "orv42_queue_tasks_admitted_total", ',queue="store"'), lambda v: v >= 100,
                      "the set-ups ran on the store queue")
        prom.wait_for(of(a, "orv42_refusals_total", ',kind="quota"'), lambda v: v == 1, "the quota refusal")
        prom.wait_for(of(b, "orv42_refusals_total", ',kind="quota"'), lambda v: v == 0, "none on the other")
        # The pending set-ups are the whole cluster's, in the store: no replica claims a count of them.
        assert prom.value(of(a, "orv42_setups_pending")) is None
        assert prom.value(of(a, "orv42_logins_pending")) is None

        # The store goes away: the replicas' next calls fail, and the scrapes say so.
        cluster.redis.kill()
        for replica in (a, b):
            status, _ = replica.request("POST", "/api/server/setup", {"address": "10.0.0.5:7000"})
            assert status == 503
            prom.wait_for(of(replica, "orv42_store_up"), lambda v: v == 0, "the store unreachable")
            prom.wait_for(of(replica, "orv42_store_calls_total", ',outcome="error"'), lambda v: v >= 1,
                          "failed store calls")
    finally:
        if prom is not None:
            prom.stop()
        cluster.stop()
