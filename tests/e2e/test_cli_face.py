"""The command-line face under a pseudo-terminal: the master-secret prompt, command dispatch,
colour, and interruption while the secret is being read."""

import signal

import pytest

from orv42_e2e import STARTUP_RE, log_line, strip_ansi

SECRET = "correct-horse-battery"
TOO_SHORT = log_line(r"❌ Master secret must be at least 8 characters")


def answered(terminal, args, secret=SECRET, term="dumb", no_color=None):
    """Runs ``args`` under a terminal, answers the prompt, and checks what every such run shares."""
    t = terminal(*args, term=term, no_color=no_color).answer(secret)
    # Only the start-up log lines come before the prompt: no usage, nothing else.
    assert STARTUP_RE.fullmatch(t.before_prompt), t.before_prompt
    if secret:
        assert secret not in t.output, "the secret was echoed"
    assert t.echo_after, "terminal echo not restored"
    assert t.signal is None
    return t


@pytest.mark.parametrize(
    "args, prefix, status",
    [
        ([], "", 1),
        (["help"], "", 0),
        (["help", "extra", "--nope"], "", 0),       # options after the command are not parsed
        (["help", "--version"], "", 0),
        (["--", "help"], "", 0),
        (["--debug", "--words=12", "--identity", "user 7", "help"], "", 0),
        (["Generate"], "❌ Unknown command: Generate\n", 1),
        (["HELP"], "❌ Unknown command: HELP\n", 1),
        (["--", "--version"], "❌ Unknown command: --version\n", 1),
        (["--debug", "false"], "❌ Unknown command: false\n", 1),
    ],
)
def test_command_after_secret(terminal, usage_text, args, prefix, status):
    t = answered(terminal, args)
    # An empty line follows the hidden secret; the usage comes only after it.
    assert t.output == "\n" + prefix + usage_text
    assert t.status == status


def test_usage_shows_the_chosen_mode(terminal, usage_text):
    t = answered(terminal, ["--mode", "bip39", "help"])
    assert t.status == 0
    assert t.output.startswith("\n")
    lines, expected = t.output[1:].split("\n"), usage_text.split("\n")
    i = expected.index("Current Mode:") + 1
    assert "[BIP-39]" in lines[i] and "[ORV-42]" not in t.output
    assert lines[:i] + lines[i + 1:] == expected[:i] + expected[i + 1:]


@pytest.mark.parametrize(
    "secret, accepted",
    [
        ("", False),
        ("1234567", False),
        ("ｅｅｅ", False),        # 9 bytes typed, "eee" after NFKD
        ("  1234567\u3000", False),  # blanks around are not part of the secret
        ("12345678", True),
        ("ééé", True),        # 6 bytes typed, 9 after NFKD (e and a combining accent)
        ("日本語", True),      # 3 characters, 9 bytes
    ],
)
def test_secret_length_counts_bytes_of_the_normalised_secret(terminal, usage_text, secret, accepted):
    t = answered(terminal, ["help"], secret=secret)
    if accepted:
        assert (t.status, t.output) == (0, "\n" + usage_text)
    else:
        assert t.status == 1
        assert t.output.startswith("\n")
        assert TOO_SHORT.fullmatch(t.output[1:].rstrip("\n")), t.output


@pytest.mark.parametrize("term, no_color, colour", [
    ("xterm-256color", None, True),
    ("xterm-256color", "1", False),
    ("xterm-256color", "", False),   # NO_COLOR set to nothing still counts
    ("dumb", None, False),
    (None, None, False),
])
def test_colour_follows_term_and_no_color(terminal, usage_text, term, no_color, colour):
    t = answered(terminal, ["help"], term=term, no_color=no_color)
    assert t.status == 0
    if colour:
        assert "\n\x1b[38;5;51mUsage:\x1b[0m\n" in t.output
        assert "  \x1b[38;5;51m[ORV-42]\x1b[0m\n" in t.output
        assert strip_ansi(t.output) == "\n" + usage_text
    else:
        # Not one escape sequence: the mode tag and the labels go plain too.
        assert t.output == "\n" + usage_text
        assert "\x1b" not in t.output


@pytest.mark.parametrize("term, no_color, colour", [
    ("xterm-256color", None, True),
    ("xterm-256color", "1", False),
    ("dumb", None, False),
    (None, None, False),
])
def test_help_on_a_terminal_follows_the_same_rule(terminal, usage_text, term, no_color, colour):
    t = terminal("--help", term=term, no_color=no_color).finish()
    assert t.status == 0
    out = t.output[STARTUP_RE.match(t.output).end():]
    assert strip_ansi(out) == usage_text
    assert ("\x1b" in out) == colour


@pytest.mark.parametrize("term", ["dumb", "xterm-256color"])
@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_interrupt_at_prompt(terminal, how, term):
    t = terminal(term=term)
    t.wait_prompt()
    if how == "ctrl-c":
        # Typed text and the interrupt key reach the terminal in order, so the text is
        # certainly read with echo off; a signal from outside could overtake it.
        t.child.send("half-typed-secret")
        t.child.sendintr()
    else:
        t.child.kill(signal.SIGTERM)
    t.finish()
    assert (t.status, t.signal) == (1, None)
    assert t.echo_after, "terminal echo not restored"
    out = strip_ansi(t.output)
    marks = ["^C\n", "⚠️  Interrupted - memory zeroed\n", "⚠️  Terminal restored\n"]
    positions = [out.find(m) for m in marks]
    assert -1 not in positions and positions == sorted(positions), out
    assert "half-typed-secret" not in t.output
    assert "Usage:" not in out

