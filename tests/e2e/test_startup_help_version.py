"""Start-up log lines, the help scan and its usage text, --version and the mode check."""

import os
import re
import shlex
from datetime import datetime, timedelta, timezone

import pytest

from orv42_e2e import NEEDS_TERMINAL, PROMPT, VERSION_LINE, strip_startup

USAGE_END = "  orv42 --web external --external-url https://orv42.example.com\n\n"


def test_startup_lines_carry_local_date_time(run):
    # A zone far from UTC shows whether the stamp is local time rather than UTC.
    zone = timezone(timedelta(hours=14))
    before = datetime.now(zone).replace(tzinfo=None, microsecond=0)
    r = run("--version", env=dict(os.environ, TZ="XYZ-14"))
    after = datetime.now(zone).replace(tzinfo=None)
    assert r.err == ""
    stamps = re.findall(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ", r.stderr, re.MULTILINE)
    assert len(stamps) == 2
    for stamp in stamps:
        when = datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S")
        assert before - timedelta(seconds=5) <= when <= after + timedelta(seconds=5), stamp


@pytest.mark.parametrize(
    "args",
    [
        ["--help"],
        ["-h"],
        ["generate", "-h"],
        ["help", "--help"],
        ["--nope", "--help"],            # the scan runs before the option parser
        ["--mode", "--help"],            # even where the parser would take it as a value
        ["--mode", "BIP39", "-h"],       # and before the mode check
        ["--version", "--help"],
        ["--web", "internal", "-h"],
        ["--", "--help"],
        ["--verify-interval", "0s", "-h"],
    ],
)
def test_help_scan_prints_usage_and_exits_zero(run, usage_text, args):
    r = run(*args)
    assert (r.rc, r.err) == (0, "")
    assert r.stdout == usage_text
    assert PROMPT not in r.stdout


def test_usage_text_layout(usage_text):
    u = usage_text
    assert u.startswith("\nUsage:\n")
    assert u.endswith(USAGE_END)
    assert "\n  orv42 generate\n" in u
    headings = ["Usage:", "Current Mode:", "Commands:", "Options:", "Word Counts:", "Identity Formats:", "Examples:"]
    positions = [u.find(f"\n{h}\n") for h in headings]
    assert -1 not in positions, "a heading is missing or carries escape sequences"
    assert positions == sorted(positions)

    lines = u.split("\n")
    # Standard output is no terminal here: not one escape sequence, the mode tag and labels included.
    assert "\x1b" not in u
    assert lines[lines.index("Current Mode:") + 1] == "  [ORV-42]"
    word_counts = lines[lines.index("Word Counts:") + 1: lines.index("Identity Formats:") - 1]
    formats = lines[lines.index("Identity Formats:") + 1: lines.index("Examples:") - 1]
    assert "  User Identity:    9 words (fixed)" in word_counts
    assert len(word_counts) == 4 and len(formats) == 2


@pytest.mark.parametrize("term", ["xterm-256color", "dumb", None])
def test_usage_to_a_pipe_is_plain_whatever_term_says(run, usage_text, term):
    env = {k: v for k, v in os.environ.items() if k not in ("TERM", "NO_COLOR")}
    if term is not None:
        env["TERM"] = term
    r = run("--help", env=env)
    assert (r.rc, r.err) == (0, "")
    assert r.stdout == usage_text and "\x1b" not in r.stdout


def test_usage_names_every_command_option_and_a_working_example(usage_text, run):
    commands = re.findall(r"^  ([a-z]+) {2,}", usage_text.split("Commands:\n", 1)[1].split("\n\n", 1)[0], re.MULTILINE)
    assert commands == ["generate", "wallet", "identity", "device", "verify", "validate", "help"]
    synopsis = usage_text.split("Usage:\n", 1)[1].split("\n", 1)[0]
    for part in ['[--identity "user <001-999>"]', '[--identity "device <1000-9999999>"]', "[--web <internal|external>]",
                 "[--verify-interval <duration>]", "[--version]", "[--dev]"]:
        assert part in synopsis, part
    options = usage_text.split("Options:\n", 1)[1].split("\n\n", 1)[0]
    for name in ("--verify-interval", "--version", "--passphrase"):
        assert re.search(rf"^  {name} +\S", options, re.MULTILINE), name
    assert "  Users (1-999):        firstname.lastname:word1-word2.duvo\n" in usage_text
    # The examples run as shown: the shell keeps a quoted identity as one argument.
    examples = [line.strip() for line in usage_text.split("Examples:\n", 1)[1].split("\n") if line.strip()]
    ran = 0
    for example in examples:
        args = shlex.split(example)[1:]
        if "--web" in args:
            continue
        r = run(*args)
        assert r.rc == 1 and r.stdout == "" and NEEDS_TERMINAL.fullmatch(r.err.rstrip("\n")), (example, r.stdout, r.err)
        ran += 1
    assert ran > 0, f"no example to run among {examples}"


@pytest.mark.parametrize(
    "args",
    [
        ["--version"],
        ["-version"],
        ["--version=true"],
        ["-version=1"],
        ["--mode", "bad", "--version"],   # the mode check comes after --version
        ["--version", "--mode=BIP39", "generate"],
        ["--web", "internal", "--version"],
        ["--debug", "--identity", "user 5", "--version"],
    ],
)
def test_version_prints_version_line(run, args):
    r = run(*args)
    assert (r.rc, r.stdout, r.err) == (0, VERSION_LINE, "")


@pytest.mark.parametrize(
    "args, mode",
    [
        (["--mode", "BIP39", "x"], "BIP39"),
        (["--mode=ORV42"], "ORV42"),
        (["-mode", "bip-39", "help"], "bip-39"),
        (["--mode="], ""),
        (["--web", "internal", "--mode", "nope"], "nope"),  # before the web face
    ],
)
def test_invalid_mode(run, args, mode):
    r = run(*args)
    assert (r.rc, r.err) == (1, "")
    assert r.stdout == f"❌ Invalid mode: {mode} (must be orv42 or bip39)\n"


@pytest.mark.parametrize("args", [["--version"], ["--help"], ["--mode", "x"]])
def test_standard_output_follows_startup_lines(run, args):
    alone = run(*args)
    merged = run(*args, merge=True)
    assert alone.stdout
    assert strip_startup(merged.stdout) == alone.stdout
