"""The option parser, seen from outside: what it accepts, what it refuses and how it reports it.

Without a terminal on standard input, a run whose options are all accepted ends where the secret
would be asked for (one line: a terminal is needed), which makes acceptance observable without a
pseudo-terminal.
"""

import json
import os
import re
import stat
import subprocess

import pytest

from orv42_e2e import NEEDS_TERMINAL, TIMEOUT, log_line, strip_startup

OPTION_NAMES = [
    "mode", "identity", "words", "passphrase", "stretch", "debug", "web", "trust-proxy",
    "external-url", "listen", "tls-cert", "tls-key", "version", "dev", "verify-interval", "store", "store-wait-replicas",
    "export-tokens", "rate-limit",
    "rate-burst", "callback-allow", "callback-ca", "metrics-listen", "io-threads",
]


def assert_reached_prompt(r):
    assert r.rc == 1
    assert r.stdout == ""
    assert NEEDS_TERMINAL.fullmatch(r.err.rstrip("\n")), r.err


def test_option_list_names_every_option(option_list):
    assert option_list.startswith("Usage of orv42:\n")
    assert re.findall(r"^  --([a-z-]+)(?: |$)", option_list, re.MULTILINE) == OPTION_NAMES


@pytest.mark.parametrize(
    "args",
    [
        ["-help"],
        ["--h"],
        ["-h=1"],
        ["--help=true"],
        ["-help", "--nope"],          # the request stops the parser before the bad option
        ["--debug", "--mode", "bip39", "--h", "help"],
        ["--mode", "BIP39", "-help"],  # before the mode check
    ],
)
def test_parser_help_request(run, option_list, args):
    r = run(*args)
    assert (r.rc, r.stdout) == (0, "")
    assert r.err == option_list


@pytest.mark.parametrize(
    "args, fragments",
    [
        (["--nope"], ["--nope"]),
        (["-nope", "help"], ["nope"]),
        (["--vers"], ["vers"]),                      # no prefix abbreviations
        (["--Version"], ["Version"]),
        (["---debug"], ["---debug"]),
        (["--=x"], ["--=x"]),
        (["--mode"], ["mode"]),
        (["--identity"], ["identity"]),
        (["--debug", "--verify-interval"], ["verify-interval"]),
        (["--words", "abc"], ["words"]),
        (["--words=1.5"], ["words"]),
        (["--words", ""], ["words"]),
        (["--words", "99999999999999999999"], ["words"]),
        (["--stretch", "x2"], ["stretch"]),
        (["--debug=maybe"], ["debug"]),
        (["--trust-proxy="], ["trust-proxy"]),
        (["--dev=yes"], ["dev"]),
        (["--version=2"], ["version"]),
        (["--verify-interval", "5x"], ["verify-interval"]),
        (["--verify-interval", "10"], ["verify-interval"]),
        (["--verify-interval", ""], ["verify-interval"]),
        (["--verify-interval", "0s"], ["verify-interval"]),
        (["--verify-interval", "0"], ["verify-interval"]),
        (["--verify-interval=-1m"], ["verify-interval"]),
        (["--io-threads", "-1"], ['invalid value "-1" for option --io-threads: give 1 to 256 threads, or 0 for one per core']),
        (["--io-threads=257"], ['invalid value "257" for option --io-threads']),
        (["--identity", "user 0"], ["user identity must be between 1 and 999"]),
        (["--identity", "user 1000"], ["user identity must be between 1 and 999"]),
        (["--identity", "device 999"], ["device identity must be between 1000 and 9999999"]),
        (["--identity=device 10000000"], ["device identity must be between 1000 and 9999999"]),
        (["--identity", "user"], ["identity must be in format: user <1-999> or device <1000-9999999>"]),
        (["--identity", ""], ["identity must be in format: user <1-999> or device <1000-9999999>"]),
        (["--identity", "user 1 2"], ["identity must be in format: user <1-999> or device <1000-9999999>"]),
        (["--identity", "admin x"], ["invalid identity value: x"]),
        (["--identity", "user x"], ["invalid identity value: x"]),
        (["--identity", "admin 5"], ["identity type must be 'user' or 'device'"]),
        (["--identity", "User 5"], ["identity type must be 'user' or 'device'"]),
        # An error ends the run before --version and before the mode check.
        (["--nope", "--version"], ["nope"]),
        (["--version", "--words", "x"], ["words"]),
        (["--mode", "BIP39", "--nope"], ["nope"]),
        (["--debug", "--mode", "bip39", "--bogus", "help"], ["bogus"]),
    ],
)
def test_option_errors(run, option_list, args, fragments):
    r = run(*args)
    assert (r.rc, r.stdout) == (2, "")
    err = r.err
    assert err.endswith(option_list), err
    message = err[: -len(option_list)]
    assert message.endswith("\n") and message.count("\n") == 1, message
    for fragment in fragments:
        assert fragment in message


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--mode", "bip39"],
        ["-mode=orv42"],
        ["--identity", "user 1"],
        ["--identity=user 999"],
        ["--identity", "user 001"],
        ["-identity", "device 1000"],
        ["--identity", "device 0001000"],
        ["--identity", "device 9999999"],
        ["--words", "12"],
        ["--words=27", "--stretch", "3"],
        ["--debug"],
        ["-debug=false"],
        ["--debug=1", "--trust-proxy=T", "--dev=FALSE"],
        ["--verify-interval", "90s"],
        ["--verify-interval=30m"],
        ["--verify-interval", "1h30m"],
        ["--verify-interval", "1.5h"],
        ["--verify-interval", "250ms"],
        ["--io-threads", "256"],
        ["--external-url", "https://orv42.example.com", "--listen", "127.0.0.1:9"],
        ["--version=false"],
        ["--web", ""],                 # an empty --web is the command line
        ["--web="],
        ["--mode", "bip39", "--identity", "device 1000", "--words", "24", "--debug", "--stretch", "2", "generate"],
        # Parsing stops at the first non-option or after a lone "--".
        ["help", "--nope"],
        ["help", "--version"],
        ["Generate", "--mode", "BIP39"],
        ["--", "--nope"],
        ["-", "--nope"],
        ["--debug", "false", "--nope"],   # a switch does not take the next argument as its value
    ],
)
def test_accepted_options_reach_the_secret_prompt(run, args):
    assert_reached_prompt(run(*args))


PASSPHRASE_UNUSED = log_line(r"⚠️  --passphrase is not used: the passphrase is asked at the prompt\.")


@pytest.mark.parametrize("args", [
    ["--passphrase", "two words"],
    ["--passphrase="],
    ["-passphrase", "x", "--mode", "bip39", "help"],
])
def test_passphrase_option_is_accepted_and_said_to_be_unused(run, args):
    r = run(*args)
    assert (r.rc, r.stdout) == (1, "")
    lines = r.err.splitlines()
    assert len(lines) == 2, r.err
    assert PASSPHRASE_UNUSED.fullmatch(lines[0]), r.err
    assert NEEDS_TERMINAL.fullmatch(lines[1]), r.err
    assert "two words" not in r.stdout + r.stderr


@pytest.mark.parametrize("args", [["help"], ["wallet"], ["--identity", "user 7", "identity"], []])
@pytest.mark.parametrize("stdin", ["null", "pipe", "file"])
def test_without_a_terminal_a_command_says_so_in_one_line(run, workdir, args, stdin):
    """A script that pipes the secret in gets one line that names the cause and the way out (the
    HTTP API), exit status 1, no prompt and nothing read."""
    secret = b"a-long-enough-secret\n"
    if stdin == "file":
        (workdir / "secret.txt").write_bytes(secret)
        with open(workdir / "secret.txt", "rb") as f:
            r = run(*args, stdin=f)
    else:
        r = run(*args, input=secret if stdin == "pipe" else None)
    assert_reached_prompt(r)
    assert "a-long-enough-secret" not in r.stdout + r.stderr


def test_export_tokens_prints_the_token_file_or_refuses_a_damaged_one(run, workdir):
    """--export-tokens prints the token database in the file's own form (the backup of a shared store
    reads the same); without a file it is empty; a damaged file is an error, never an empty backup."""
    r = run("--export-tokens")
    assert (r.rc, json.loads(r.stdout)) == (0, {"servers": {}, "bootstrap_tokens": {}})
    os.makedirs(workdir / "data" / "orv42")
    planted = {"servers": {}, "bootstrap_tokens": {"srv-1": {"Token": "t" * 64, "ExpiresAt": "2099-01-01T00:00:00Z"}}}
    (workdir / "data" / "orv42" / "tokens.json").write_text(json.dumps(planted))
    r = run("--export-tokens")
    assert (r.rc, json.loads(r.stdout)) == (0, planted)
    (workdir / "data" / "orv42" / "tokens.json").write_text("{not json")
    r = run("--export-tokens")
    assert r.rc == 1 and r.stdout == "" and "Could not read the token database" in r.err


EXPORT_READABLE = ("⚠️  Standard output is a file that group or others may read, and the token database holds the "
                   "servers' private keys: create the file with mode 0600, e.g. (umask 077; orv42 --export-tokens > "
                   "tokens-backup.json)\n")


@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o640, True), (0o604, True), (0o600, False), (0o200, False)])
def test_export_tokens_warns_when_its_file_is_readable_by_others(binary, workdir, mode, warned):
    """The backup holds private keys: a file that group or others may read gets a warning on standard
    error; the export is written all the same and the file keeps the mode its creator gave it."""
    path = workdir / "tokens-backup.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, mode)
        p = subprocess.run([binary, "--export-tokens"], cwd=workdir, stdin=subprocess.DEVNULL, stdout=fd,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
    finally:
        os.close(fd)
    assert p.returncode == 0
    assert strip_startup(p.stderr.decode()) == (EXPORT_READABLE if warned else "")
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    os.chmod(path, 0o600)
    assert json.loads(path.read_text()) == {"servers": {}, "bootstrap_tokens": {}}
