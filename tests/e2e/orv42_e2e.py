"""Helpers shared by the end-to-end tests: running the binary on pipes or under a pseudo-terminal,
and the fixed texts every run starts with."""

import os
import re
import subprocess
from dataclasses import dataclass

import pexpect

PROMPT = "Enter master secret: "
VERSION_LINE = "ORV-42 v2.0.0\n"
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
STARTUP_LINES = (
    "🔐 Verifying wordlist integrity...",
    "✅ Wordlists verified: firstname=9000, lastname=9000, fingerprint=2048",
)
STARTUP_RE = re.compile(r"\A" + "".join(LOG_PREFIX + re.escape(line) + r"\n" for line in STARTUP_LINES))
ANSI_RE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
TIMEOUT = 20


def strip_startup(text: str) -> str:
    """Checks that the two start-up log lines open ``text`` and returns what follows them."""
    match = STARTUP_RE.match(text)
    assert match, f"output does not open with the start-up log lines:\n{text!r}"
    return text[match.end():]


def log_line(message_re: str) -> re.Pattern:
    """A pattern for one whole process-log line whose message matches ``message_re``."""
    return re.compile("^" + LOG_PREFIX + message_re + "$", re.MULTILINE)


# What a command run without a terminal on standard input says instead of prompting (then exit 1).
NEEDS_TERMINAL = log_line(
    r"❌ Standard input is not a terminal: the commands read the master secret from a terminal only\. "
    r"Scripts use the web service's HTTP API \(see Scripting in the README\)\.")


def strip_ansi(text: str) -> str:
    return ANSI_RE.sub("", text).replace("\r", "")


def normalise(text: str) -> str:
    """Undoes the terminal's newline translation."""
    return text.replace("\r\n", "\n")


@dataclass
class Run:
    args: list
    rc: int
    stdout: str
    stderr: str

    @property
    def err(self) -> str:
        """Standard error after the two start-up log lines (checked on access)."""
        return strip_startup(self.stderr)


def run_binary(binary, args, cwd, stdin=subprocess.DEVNULL, input=None, env=None, merge=False) -> Run:
    """Runs the binary on pipes; stdin is /dev/null unless ``input`` (bytes) is given."""
    proc = subprocess.run(
        [binary, *args],
        cwd=cwd,
        **({"input": input} if input is not None else {"stdin": stdin}),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if merge else subprocess.PIPE,
        env=env,
        timeout=TIMEOUT,
    )
    return Run(list(args), proc.returncode, proc.stdout.decode("utf-8"), (proc.stderr or b"").decode("utf-8"))


class Terminal:
    """One run of the binary under a pseudo-terminal (standard output and error both go to it)."""

    def __init__(self, binary, args, cwd, term="dumb", no_color=None):
        env = dict(os.environ)
        if term is None:
            env.pop("TERM", None)
        else:
            env["TERM"] = term
        # NO_COLOR only when a test asks for it (to any value, the empty one included).
        env.pop("NO_COLOR", None)
        if no_color is not None:
            env["NO_COLOR"] = no_color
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
        """Waits for the prompt and for the terminal echo to be switched off by the program."""
        self.child.expect_exact(PROMPT)
        self.before_prompt = normalise(self.child.before)
        assert self.child.waitnoecho(timeout=TIMEOUT), "terminal echo still on while the secret is read"

    def finish(self):
        """Reads to the end of the output; collects exit status and the terminal's echo flag."""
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

    def kill(self):
        if self.child.isalive():
            self.child.terminate(force=True)
