"""Helpers for the end-to-end tests of the commands: a scripted session under a pseudo-terminal,
a run whose standard input hangs up, parsers for the identity block and the batch display, and
the expected values from the golden vectors and the independent reference generator."""

import io
import json
import os
import re
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

from orv42_e2e import PROMPT, TIMEOUT, normalise

REPO = Path(__file__).resolve().parents[2]
VECTORS = REPO / "tests" / "data" / "vectors"

# The reference generator of the golden vectors; it shares no code with the program.
sys.path.insert(0, str(REPO / "tools"))
import gen_vectors as reference  # noqa: E402

MASTER = "master-only-secret-42"       # typed at the start-up prompt
SECRET = "correct horse battery staple"  # typed at the commands' own prompts
RULE = "═" * 69
ESC = "\x1b"

SECRET_PROMPT = "🔑 Enter your Master Secret: "
PASSPHRASE_PROMPT = "🔑 Optional passphrase (press Enter to skip): "
USER_PROMPT = "📛 User Identity Index (default 1, range 1-999): "
DEVICE_PROMPT = "📟 Device ID (default 1000, range 1000-9999999): "
TYPE_PROMPT = "Identity type (user/device, default user): "
INPUT_MARK = " >  "


def vectors(name):
    with open(VECTORS / f"{name}.json", encoding="utf-8") as f:
        return json.load(f)


def golden_proof(passphrase, purpose):
    """The golden purpose proof of SECRET with the passphrase, as bytes."""
    for row in vectors("proof")["purpose_proof"]:
        if (row["secret"], row["passphrase"], row["purpose"]) == (SECRET, passphrase, purpose):
            return bytes.fromhex(row["proof_hex"])
    raise KeyError((passphrase, purpose))


def golden_base_mnemonic(passphrase):
    """The golden 9-word base mnemonic of SECRET with the passphrase."""
    proof = golden_proof(passphrase, "base").hex()
    for row in vectors("proof")["base_mnemonic_from_proof"]:
        if row["proof_hex"] == proof:
            return row["mnemonic"]
    raise KeyError(passphrase)


def expected_identity(index, passphrase=""):
    """The identity the command line must print for SECRET: golden base mnemonic, reference identity."""
    return reference.identity_from_mnemonic(golden_base_mnemonic(passphrase).split(), index)


def expected_wallet(mode, count, passphrase=""):
    """The wallet words for SECRET from its wallet proof (the golden one where there is one),
    through the reference generator."""
    try:
        proof = golden_proof(passphrase, "wallet")
    except KeyError:
        proof = reference.purpose_proof(SECRET, passphrase, "wallet")
    if mode == "orv42":
        return reference.mnemonic_from_entropy(proof, count).split()
    return reference.bip39_mnemonic(reference.bip39_entropy_route(proof, count)).split()


IDENTITY_FIELDS = {
    "full_name": r"   📛 Full Name:        (.*)",
    "user_identity": r"   🆔 User Identity:    (.*)",
    "device_name": r"   📟 Device Name:     (.*)",
    "device_fqdn": r"   🌐 Device FQDN:     (.*)",
    "fingerprint": r"   🔍 Fingerprint:\s+(.*)",
    "full_fp": r"   🔐 Full Fingerprint: (.*)",
}


def identity_fields(output):
    """The values of the printed identity block."""
    found = {}
    for key, pattern in IDENTITY_FIELDS.items():
        m = re.search("^" + pattern + "$", output, re.MULTILINE)
        if m:
            found[key] = m.group(1)
    return found


HEADER_RE = re.compile(
    r"🔐 YOUR MNEMONIC \((\d+) WORDS\) (?:\x1b\[[0-9;]*m)?\[(?:ORV-42|BIP-39)\](?:\x1b\[0m)? - Batch (\d+)/(\d+)")
CELL_RE = re.compile(r"(?:\x1b\[[0-9;]*m)?\s*(\d+)\.(?:\x1b\[0m)? (?:\x1b\[[0-9;]*m)?(\S+?)\s*(?:\x1b\[0m)?  ")


def batch_screens(output):
    """(header match, grid cells {position: text}) for every batch screen, in order."""
    screens = []
    headers = list(HEADER_RE.finditer(output))
    for i, h in enumerate(headers):
        end = headers[i + 1].start() if i + 1 < len(headers) else len(output)
        screen = output[h.end():end]
        rules = [m.start() for m in re.finditer(RULE, screen)]
        grid = screen[rules[0] + len(RULE):rules[1]]
        cells = {int(m.group(1)): m.group(2) for m in CELL_RE.finditer(grid)}
        screens.append((h, cells))
    return screens


class Session:
    """One scripted run under a pseudo-terminal: the start-up secret is answered, then prompts are
    answered one by one; ``output`` holds everything the terminal showed after the start-up prompt."""

    def __init__(self, terminal, args, term="dumb", master=MASTER):
        self.term = term
        self.terminal = terminal(*args, term=term)
        self.child = self.terminal.child
        self.log = io.StringIO()
        self.child.logfile_read = self.log
        # Secrets are only typed once echo is seen off (below), so the pause pexpect puts before
        # every send for programs that switch echo late is not needed.
        self.child.delaybeforesend = None
        self.terminal.wait_prompt()
        self.child.sendline(master)

    def answer(self, prompt, text):
        self.child.expect_exact(prompt)
        self.child.sendline(text)
        return self

    def secret(self, text, prompt=SECRET_PROMPT):
        """Answers a prompt that must read without echo."""
        self.child.expect_exact(prompt)
        deadline = time.monotonic() + TIMEOUT
        while self.child.getecho():
            assert time.monotonic() < deadline, f"echo still on at {prompt!r}"
            time.sleep(0.005)
        self.child.sendline(text)
        return self

    def secrets(self, secret=SECRET, passphrase=""):
        return self.secret(secret).secret(passphrase, PASSPHRASE_PROMPT)

    def expect(self, text, timeout=TIMEOUT):
        self.child.expect_exact(text, timeout=timeout)
        return self

    def finish(self):
        self.terminal.finish()
        self.output = normalise(self.log.getvalue()).split(PROMPT, 1)[1]
        self.status = self.terminal.status
        self.signal = self.terminal.signal
        self.echo_after = self.terminal.echo_after
        return self


class HungUpRun:
    """A run whose standard input is a pseudo-terminal that hangs up once all input was consumed,
    so that every later read of the program meets the end of its input; standard output and error
    are pipes, so the program sees no terminal there."""

    def __init__(self, binary, args, cwd, lines, consumed_marker, term="xterm-256color"):
        master, slave = os.openpty()
        env = dict(os.environ, TERM=term)
        self.proc = subprocess.Popen([binary, *args], cwd=cwd, stdin=slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        os.close(slave)
        self._out = bytearray()
        reader = threading.Thread(target=self._pump, daemon=True)
        reader.start()
        try:
            # Everything is typed while the start-up prompt reads without echo, so none of it is
            # echoed; the program takes the lines one by one afterwards.
            self._wait(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, "echo switched off")
            os.write(master, "".join(line + "\n" for line in lines).encode())
            self._wait(lambda: consumed_marker.encode() in self._out, repr(consumed_marker))
        finally:
            os.close(master)
        self.rc = self.proc.wait(timeout=TIMEOUT)
        reader.join(TIMEOUT)
        self.stdout = self._out.decode("utf-8")
        self.stderr = self.proc.stderr.read().decode("utf-8")

    def _pump(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            self._out.extend(chunk)

    def _wait(self, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.proc.kill()
                raise AssertionError(f"gave up waiting for {what}; output so far: {bytes(self._out)!r}")
            time.sleep(0.01)
