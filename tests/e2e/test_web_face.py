"""The web face of the real binary: start-up output, the API over loopback, failures at start, and
no secret in any log."""

import json
import os
import re
import signal
import stat
import subprocess

import pytest

from orv42_e2e import log_line, strip_startup
from web_service import WebService, free_port

SECRET = "correct horse battery staple"
BASE_PROOF = "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a"
BASE_MNEMONIC = "unique rifle gather put dice light over panda south"


@pytest.fixture
def service(binary, workdir):
    started = []

    def start(*args, port=None):
        s = WebService(binary, str(workdir), *args, port=port)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def test_start_up_prints_token_and_urls_then_serves(service, workdir):
    s = service().wait_ready()
    err = strip_startup(s.stderr())
    assert log_line(r"🔐 Access token: [0-9a-f]{64}").search(err)
    assert log_line(r"📋 Save this token - you'll need it for API access").search(err)
    out = s.stdout()
    assert f"🔍 Using custom address: 127.0.0.1:{s.port}\n" in out
    assert f'🔍 DEBUG - listenAddr before server start: "127.0.0.1:{s.port}"\n' in out
    assert f"      • http://127.0.0.1:{s.port}/?token={s.token}\n" in out
    assert f"🚀 Starting HTTP server on 127.0.0.1:{s.port}\n" in out
    assert "SECURITY WARNING" not in out  # loopback only
    assert s.get("/health") == (200, '{"status":"ok","version":"2.0.0"}\n')
    # The page carries the token only when it is asked for through the access URL.
    status, page = s.get(f"/?token={s.token}")
    assert status == 200 and s.token in page and "{{TOKEN}}" not in page
    status, page = s.get("/")
    assert status == 200 and s.token not in page and "{{TOKEN}}" not in page
    audit = workdir / "log" / "orv42" / "audit.log"
    assert stat.S_IMODE(os.stat(audit).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(audit.parent).st_mode) == 0o700
    text = s.wait_for_audit("API: GET / from 127.0.0.1 - Status: 200")
    assert f"WEB_SERVER_START: ORV-42 web server starting - addr=127.0.0.1:{s.port}, mode=internal, external=" in text


def test_proof_api_and_guard(service, workdir):
    s = service().wait_ready()
    assert s.post("/api/generate-with-proof", {"proof": BASE_PROOF, "mode": 0, "wordCount": 9}) == (
        200, json.dumps({"result": BASE_MNEMONIC, "success": True}, separators=(",", ":")) + "\n")
    status, body = s.request("POST", "/api/generate-with-proof?token=" + "0" * 64, {"proof": BASE_PROOF})
    assert (status, body) == (401, '{"error":"Unauthorized"}\n')
    assert s.post("/api/get-base-mnemonic-with-proof", {"proof": BASE_PROOF}) == (200, '{"success":true}\n')
    status, body = s.post("/api/identity/from-mnemonic", {"index": 1000})
    assert status == 200
    assert re.fullmatch(r"[a-z]+-[a-z]+\.[a-z]+-[a-z]+\.duvo", json.loads(body)["identity"]["user_identity"])
    # Each call's "API" line, written a moment after its answer.
    for line in ("API: POST /api/generate-with-proof from 127.0.0.1 - Status: 401",
                 "API: POST /api/identity/from-mnemonic from 127.0.0.1 - Status: 200"):
        s.wait_for_audit(line)


def test_a_stop_by_signal_writes_every_audit_line_still_queued(service, workdir):
    """Request lines trail their answers; SIGTERM (as SIGINT) writes those still queued before the end,
    each once, in the order the requests were answered."""
    for stop in (signal.SIGTERM, signal.SIGINT):
        s = service().wait_ready()
        headers = {"X-Access-Token": s.token}
        for i in range(200):
            assert s.request("GET", f"/?n={i}", headers=headers)[0] == 200
        s.proc.send_signal(stop)
        s.proc.wait(timeout=30)
        lines = [line for line in (workdir / "log" / "orv42" / "audit.log").read_text().splitlines()
                 if "API: GET / from 127.0.0.1 - Status: 200" in line]
        assert len(lines) == 200 * (1 if stop == signal.SIGTERM else 2), stop


def test_secret_sent_to_a_legacy_route_reaches_no_log(service, workdir):
    s = service().wait_ready()
    secret = "legacy-secret-that-must-not-leak"
    status, body = s.post("/api/generate", {"secret": secret, "mode": 1, "wordCount": 12})
    assert status == 200 and json.loads(body)["success"] is True
    s.stop()
    logs = s.stdout() + s.stderr() + (workdir / "log" / "orv42" / "audit.log").read_text()
    assert secret not in logs
    assert BASE_MNEMONIC not in logs


def test_external_url_is_used_and_listed(service):
    port = free_port()
    s = service("--web", "internal", "--listen", f"127.0.0.1:{port}", "--external-url", "https://id.example.org",
                port=port).wait_ready()
    assert log_line(r"🌐 Using external URL: https://id\.example\.org").search(s.stderr())
    assert f"      • https://id.example.org/?token={s.token}\n" in s.stdout()


def test_external_mode_guesses_the_base_url_with_the_default_port(service):
    port = free_port()
    s = service("--web", "external", "--listen", f"127.0.0.1:{port}", port=port).wait_ready()
    guess = re.search(r"🌐 Auto-detected external URL: http://([0-9.]+):(\d+)\n", s.stderr())
    if guess:  # only when the machine has a non-loopback IPv4 address
        assert guess.group(2) == "9990"
    assert "🔍 Using custom address: 127.0.0.1:" in s.stdout()


def test_named_listen_host_counts_as_exposed(service):
    port = free_port()
    s = service("--web", "internal", "--listen", f"localhost:{port}", port=port).wait_ready()
    out = s.stdout()
    assert "⚠️ SECURITY WARNING: External access enabled!" in out
    assert f"      • http://localhost:{port}/?token={s.token}\n" in out


@pytest.mark.parametrize("listen", ["127.0.0.1", "256.1.1.1:80"])
def test_unusable_listen_address_ends_with_a_server_error(binary, workdir, listen):
    proc = subprocess.run([binary, "--web", "internal", "--listen", listen], cwd=workdir, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=20)
    assert proc.returncode == 1
    assert re.search(r"^❌ Server error: listen tcp ", proc.stderr.decode(), re.MULTILINE)


@pytest.mark.parametrize("args, mode_name, mode, count", [([], "orv42", 0, 27), (["--mode", "bip39"], "bip39", 1, 24)])
def test_wallet_from_the_api_equals_the_command_line_wallet(service, terminal, args, mode_name, mode, count):
    """The same secret gives the same wallet words through the web service (proof sent by a
    client) and through the command line's wallet command."""
    from orv42_cli import batch_screens, golden_proof
    from test_wallet_display import confirm_batches, start_wallet

    cli = confirm_batches(start_wallet(terminal, [*args, "--words", str(count)]), (count + 2) // 3)
    assert cli.status == 0
    cli_words = []
    for i, (_, cells) in enumerate(batch_screens(cli.output)):
        cli_words += [cells[p] for p in range(3 * i + 1, min(3 * i + 3, count) + 1)]

    s = service().wait_ready()
    status, body = s.post("/api/generate-with-proof",
                          {"proof": golden_proof("", "wallet").hex(), "mode": mode, "wordCount": count})
    assert status == 200
    assert json.loads(body)["result"].split() == cli_words
    assert len(cli_words) == count


def admitted_argon2_runs():
    """How many memory-hard runs the service admits at once, worked out as the program does: half the
    cores (at least one), and no more than a quarter of the physical memory holds at 256 MiB each (at
    least one). Its cores are std::thread::hardware_concurrency(), the processors online, which is what
    os.cpu_count() counts (not the affinity mask); its memory is _SC_PHYS_PAGES pages of _SC_PAGESIZE
    bytes, in KiB."""
    cores = os.cpu_count() or 0
    pages, page_size = os.sysconf("SC_PHYS_PAGES"), os.sysconf("SC_PAGESIZE")
    physical_kib = pages * page_size // 1024 if pages > 0 and page_size > 0 else 0
    by_cores = max(1, cores // 2)
    by_memory = max(1, physical_kib // 4 // (256 * 1024))
    return min(by_cores, by_memory)


def test_a_burst_of_memory_hard_derivations_is_admitted_in_turn(service):
    """Concurrent secret-based wallets run a few at a time (as many as the machine admits), each in a
    reused 256 MiB arena: all are answered, equal secrets give equal words, health answers meanwhile,
    and the service's peak memory stays within the admitted runs' arenas."""
    import concurrent.futures
    import time

    def memory_mib(field):
        with open(f"/proc/{s.proc.pid}/status") as f:
            return int(re.search(field + r":\s+(\d+)", f.read()).group(1)) // 1024

    s = service().wait_ready()
    runs = admitted_argon2_runs()
    deadline = time.monotonic() + 20
    while memory_mib("VmRSS") < runs * 256 and time.monotonic() < deadline:
        time.sleep(0.1)  # the arenas are faulted in just after start
    before_mib = memory_mib("VmRSS")
    assert before_mib >= runs * 256, f"{before_mib} MiB resident 20 s after start, {runs} arenas of 256 MiB expected"
    # More than one turn of admitted runs, so that some wait while others run (and no more than a few
    # wait: the queue has room for them).
    secrets = ["burst secret one", "burst secret two"] * ((runs + 3) // 2)
    with concurrent.futures.ThreadPoolExecutor(len(secrets)) as pool:
        futures = [pool.submit(s.post, "/api/server/generate", {"secret": x, "mode": 0, "wordCount": 12})
                   for x in secrets]
        # Health asked again and again until the last answer; (seconds, answers already in) each time.
        health = []
        while not all(f.done() for f in futures):
            answered_before = sum(f.done() for f in futures)
            start = time.monotonic()
            assert s.get("/health")[0] == 200
            health.append((time.monotonic() - start, answered_before))
            time.sleep(0.05)  # pacing between measurements; the loop ends on the answers, not on time
        answers = [f.result() for f in futures]
    assert [status for status, _ in answers] == [200] * len(secrets), answers
    words = [json.loads(body)["result"] for _, body in answers]
    assert all(w == words[i % 2] for i, w in enumerate(words)) and words[0] != words[1], words
    assert len(words[0].split()) == 12
    # Asked while the burst was under way: after its first answer, before its last.
    during = [seconds for seconds, before in health if before > 0]
    assert during, f"no health request between the burst's first and last answers: {health}"
    # Answered on the I/O threads, not behind the runs: a health request queued behind the burst would
    # wait for several derivations of 256 MiB, so it must be answered well within its own 30-second
    # deadline (how fast it is answered is a figure of bench/burst.py).
    assert max(seconds for seconds, _ in health) < 15, health
    # Nothing beyond the arenas: no run allocates its own 256 MiB. The margin is three quarters of
    # an arena, room for what the sanitizer build adds (its allocator's quarantine and shadow
    # memory, about 100 MiB in such a burst) yet short of one arena more.
    peak_mib = memory_mib("VmHWM")
    assert peak_mib - before_mib < 192, (peak_mib, before_mib, runs)
