"""Shared fixtures for the end-to-end tests of orv42.

Every test runs the real binary (ORV42_BINARY, default <repo>/build/orv42) in a fresh temporary
working directory, because the program keeps its audit log under ./log relative to the cwd.

Two ways of running it are offered:
  * ``run``       - plain pipes (no terminal), returns stdout/stderr bytes decoded as UTF-8;
  * ``terminal``  - a pseudo-terminal driven by pexpect, for the master-secret prompt.
"""

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pytest

REPO = Path(__file__).resolve().parents[2]

PROMPT = "Enter master secret: "
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
STARTUP_LINES = (
    "🔐 Verifying wordlist integrity...",
    "✅ Wordlists verified: firstname=9000, lastname=9000, fingerprint=2048",
)
STARTUP_RE = re.compile(
    r"\A" + "".join(LOG_PREFIX + re.escape(line) + r"\n" for line in STARTUP_LINES)
)
TIMEOUT = 20


def strip_startup(stderr: str) -> str:
    """Checks that the start-up log lines open ``stderr`` and returns what follows them."""
    match = STARTUP_RE.match(stderr)
    assert match, f"standard error does not open with the start-up log lines:\n{stderr!r}"
    return stderr[match.end():]


def log_line_re(message: str) -> str:
    """A regular expression for one process-log line carrying ``message``."""
    return "^" + LOG_PREFIX + re.escape(message) + "$"


@dataclass
class Run:
    args: list
    rc: int
    stdout: str
    stderr: str

    @property
    def err(self) -> str:
        """Standard error after the two start-up log lines (which are checked on access)."""
        return strip_startup(self.stderr)


@pytest.fixture(scope="session")
def binary() -> str:
    path = os.environ.get("ORV42_BINARY") or str(REPO / "build" / "orv42")
    if not os.access(path, os.X_OK):
        pytest.fail(f"orv42 binary not found or not executable: {path} (set ORV42_BINARY)")
    return path


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch) -> Path:
    """Each test runs in its own empty working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _run(binary, args, cwd, stdin=subprocess.DEVNULL, input=None, env=None, merge=False) -> Run:
    proc = subprocess.run(
        [binary, *args],
        cwd=cwd,
        stdin=subprocess.PIPE if input is not None else stdin,
        input=input,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if merge else subprocess.PIPE,
        env=env,
        timeout=TIMEOUT,
    )
    return Run(
        list(args),
        proc.returncode,
        proc.stdout.decode("utf-8"),
        (proc.stderr or b"").decode("utf-8"),
    )


@pytest.fixture
def run(binary, workdir):
    """run(*args, input=None, stdin=DEVNULL, env=None, merge=False) -> Run, without a terminal."""

    def go(*args, **kwargs):
        return _run(binary, args, workdir, **kwargs)

    return go


@pytest.fixture(scope="session")
def usage_text(binary, tmp_path_factory) -> str:
    """The usage text as the help scan prints it to a pipe."""
    r = _run(binary, ["--help"], tmp_path_factory.mktemp("usage"))
    assert r.rc == 0
    return r.stdout


@pytest.fixture(scope="session")
def option_list(binary, tmp_path_factory) -> str:
    """The option list as the parser prints it for -help."""
    r = _run(binary, ["-help"], tmp_path_factory.mktemp("options"))
    assert r.rc == 0
    return r.err


def normalise(text: str) -> str:
    """Undoes the terminal's newline translation."""
    return text.replace("\r\n", "\n")


class Terminal:
    """One run of the binary under a pseudo-terminal."""

    def __init__(self, binary, args, cwd, term="dumb"):
        env = dict(os.environ)
        if term is None:
            env.pop("TERM", None)
        else:
            env["TERM"] = term
        self.child = pexpect.spawn(
            binary, list(args), cwd=str(cwd), env=env, encoding="utf-8",
            timeout=TIMEOUT, dimensions=(50, 300),
        )
        self.before_prompt = None
        self.output = None
        self.status = None
        self.signal = None
        self.echo_after = None

    def wait_prompt(self):
        """Waits for the prompt and for the terminal echo to be switched off."""
        self.child.expect_exact(PROMPT)
        self.before_prompt = normalise(self.child.before)
        assert self.child.waitnoecho(timeout=TIMEOUT), "echo still on while the secret is read"

    def finish(self):
        """Reads to the end of the output and collects the exit status and the echo flag."""
        self.child.expect(pexpect.EOF)
        self.output = normalise(self.child.before)
        self.echo_after = self.child.getecho()
        self.child.close()
        self.status = self.child.exitstatus
        self.signal = self.child.signalstatus
        return self

    def answer(self, secret):
        """Answers the prompt with ``secret`` and runs to the end."""
        self.wait_prompt()
        self.child.sendline(secret)
        return self.finish()


@pytest.fixture
def terminal(binary, workdir):
    """terminal(*args, term="dumb") -> Terminal (not yet at the prompt)."""
    started = []

    def spawn(*args, term="dumb"):
        t = Terminal(binary, args, workdir, term)
        started.append(t)
        return t

    yield spawn
    for t in started:
        if t.child.isalive():
            t.child.terminate(force=True)
