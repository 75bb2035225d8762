"""The wallet command and the interactive batch display under a pseudo-terminal: word counts,
batches with masked and hidden words, the alternate screen, the idle timeout, end of input, and
interruption (SIGINT, SIGTERM) at the secret prompt and during the display."""

import signal
import time

import pytest

from orv42_cli import (
    ESC, INPUT_MARK, MASTER, PASSPHRASE_PROMPT, RULE, SECRET, SECRET_PROMPT,
    HungUpRun, Session, batch_screens, expected_wallet, reference, vectors,
)
from orv42_e2e import strip_ansi, strip_startup

COUNT_PROMPT = {"orv42": "📏 Word count (default 27): ", "bip39": "📏 Word count (default 24): "}
AUTO_EXIT = "⏱  Auto-exit for security"
CLEARED = "✅ Screen cleared - memory zeroed\n"
DONE = "\n✅ Done. Memory zeroed.\n💡 Store this securely for wallet recovery.\n"
REMINDER = "⚠️  You used a passphrase - you MUST remember it!\n"
INTERRUPTED = ["^C\n", "⚠️  Interrupted - memory zeroed\n", "⚠️  Terminal restored\n"]


def start_wallet(terminal, args, count_answer=None, passphrase="", term="dumb"):
    """A wallet run up to the first batch of the display."""
    s = Session(terminal, [*args, "wallet"], term=term)
    if count_answer is not None:
        s.answer(COUNT_PROMPT["bip39" if "bip39" in args else "orv42"], count_answer)
    s.secrets(passphrase=passphrase)
    return s


def confirm_batches(s, batches):
    for _ in range(batches):
        s.expect(INPUT_MARK)
        s.child.sendline("")
    return s.finish()


def assert_batches(output, words):
    """Every batch shows its own words and masks or hides all others."""
    screens = batch_screens(output)
    n = len(words)
    assert len(screens) == (n + 2) // 3
    for i, (header, cells) in enumerate(screens):
        assert (int(header.group(1)), int(header.group(2)), int(header.group(3))) == (n, i + 1, len(screens))
        assert sorted(cells) == list(range(1, n + 1))
        for pos, text in cells.items():
            if pos <= 3 * i:
                assert text == "█" * 15, (i, pos)
            elif pos <= 3 * i + 3:
                assert text == words[pos - 1], (i, pos)
            else:
                assert text == "░" * 15, (i, pos)


def test_reference_reproduces_the_golden_wallet_routes():
    for row in vectors("mnemonic")["mnemonic_from_entropy"]:
        assert reference.mnemonic_from_entropy(bytes.fromhex(row["entropy_hex"]), row["word_count"]) == row["mnemonic"]
    for row in vectors("bip39")["bip39_from_entropy"]:
        entropy = reference.bip39_entropy_route(bytes.fromhex(row["entropy_hex"]), row["word_count"])
        assert reference.bip39_mnemonic(entropy) == row["mnemonic"]


@pytest.mark.parametrize(
    "args, count_answer, mode, count",
    [
        ([], "", "orv42", 27),                      # the defaults of the count prompt
        (["--mode", "bip39"], "", "bip39", 24),
        (["--mode", "bip39"], "12", "bip39", 12),
        ([], "12 please", "orv42", 12),
        (["--words", "18"], None, "orv42", 18),     # --words skips the prompt
        (["--words", "20"], None, "orv42", 20),
        (["--words", "13"], None, "orv42", 13),     # any count: verify takes only 9, 18, ..., 99
        (["--words", "0"], "ten", "orv42", 27),     # no integer keeps the default
    ],
)
def test_wallet_words_in_batches_of_three(terminal, args, count_answer, mode, count):
    s = start_wallet(terminal, args, count_answer)
    confirm_batches(s, (count + 2) // 3)
    assert s.status == 0, s.output
    assert s.echo_after and s.signal is None
    for secret in (MASTER, SECRET):
        assert secret not in s.output
    out = s.output
    assert (COUNT_PROMPT[mode] in out) == (count_answer is not None)
    assert f"💰 WALLET MNEMONIC GENERATOR [Mode: {mode.upper()}]\n" in out
    assert f"\n{RULE}\n💰 WALLET MNEMONIC ({count} words)\n{RULE}\n\n" in out
    assert ("💰 Deriving wallet mnemonic... " in out) == (mode == "orv42")
    assert "⚠️  This mnemonic is for WALLET use ONLY!\n⚠️  Do NOT use for identity verification!\n\n" in out
    assert_batches(out, expected_wallet(mode, count))
    assert AUTO_EXIT not in out
    assert out.endswith(CLEARED + DONE), out[-400:]
    # A dumb terminal gets no escape sequence at all.
    assert out.count(ESC) == 0


def test_bip39_refuses_other_word_counts(terminal):
    s = Session(terminal, ["--mode", "bip39", "--words", "20", "wallet"]).secrets().finish()
    assert s.status == 1
    assert s.echo_after
    assert s.output.endswith("💰 Deriving BIP-39 wallet mnemonic... "
                             "❌ Failed to derive wallet: invalid BIP39 word count: 20 (must be 12 or 24)\n")
    assert "YOUR MNEMONIC" not in s.output


def test_passphrase_changes_the_words_and_is_reminded_of(terminal):
    s = start_wallet(terminal, ["--words", "9"], passphrase="TREZOR")
    confirm_batches(s, 3)
    assert s.status == 0
    assert "TREZOR" not in s.output
    salted = expected_wallet("orv42", 9, passphrase="TREZOR")
    assert salted != expected_wallet("orv42", 9)
    assert_batches(s.output, salted)
    assert s.output.endswith(DONE + REMINDER)


def test_colour_terminal_uses_the_alternate_screen(terminal):
    s = start_wallet(terminal, ["--words", "6"], term="xterm-256color")
    confirm_batches(s, 2)
    assert s.status == 0 and s.echo_after
    out = s.output
    enter, leave = out.index("\x1b[?1049h"), out.index("\x1b[?1049l")
    headers = [header.start() for header, _ in batch_screens(out)]
    assert enter < min(headers) and max(headers) < leave < out.index("✅ Done. Memory zeroed.")
    assert "\x1b[?25l" in out[enter:leave], "the cursor is hidden during the display"
    assert out.count("\x1b[?25h" + INPUT_MARK) == 2, "each reader shows the cursor at its mark"
    assert out.endswith("\x1b[0m\x1b[?25h\x1b[?7h\r\x1b[K"), "the terminal is reset at the end"
    assert_batches(strip_ansi(out), expected_wallet("orv42", 6))


@pytest.mark.parametrize("term, yellow, reset", [("dumb", "", ""), ("xterm-256color", "\x1b[38;5;226m", "\x1b[0m")])
def test_countdown_line_while_a_batch_waits(terminal, term, yellow, reset):
    s = start_wallet(terminal, ["--words", "4"], term=term)
    s.expect(INPUT_MARK)
    s.expect(f"\r   {yellow}⏱  Auto-exit in 17 seconds if idle...{reset}    ", timeout=15)
    s.child.sendline("")
    s.expect(f"\r   {yellow}⏱  Auto-exit in 18 seconds... (Enter to exit now){reset}    ")
    s.child.sendline("")
    s.finish()
    assert s.status == 0
    assert s.output.index("Auto-exit in 18 seconds if idle") < s.output.index("Auto-exit in 17 seconds if idle")


def test_end_of_input_passes_every_batch(binary, workdir):
    r = HungUpRun(binary, ["--mode", "bip39", "wallet"], workdir, [MASTER, "", SECRET, ""],
                  consumed_marker="🔐 Deriving wallet proof")
    assert r.rc == 0, r.stdout
    assert strip_startup(r.stderr) == ""
    assert_batches(r.stdout, expected_wallet("bip39", 24))
    assert AUTO_EXIT not in r.stdout
    assert r.stdout.endswith(CLEARED + DONE)
    # Standard output is no terminal: no colour, no alternate screen, no cursor sequences.
    assert r.stdout.count(ESC) == 0
    assert SECRET not in r.stdout and MASTER not in r.stdout


def test_idle_batch_ends_the_display_after_eighteen_seconds(terminal):
    """The real timeout, once: nobody presses Enter at the first batch."""
    s = start_wallet(terminal, [], count_answer="")  # 27 words
    s.expect(INPUT_MARK)
    started = time.monotonic()
    s.expect(AUTO_EXIT, timeout=60)
    waited = time.monotonic() - started
    s.finish()
    # Not before its 18 seconds (the countdown below shows every one of them); how late a busy
    # machine lets it end is no concern of this test.
    assert waited >= 17, waited
    assert s.status == 0 and s.echo_after
    out = s.output
    screens = batch_screens(out)
    assert len(screens) == 1, "the display ends at the idle batch"
    words = expected_wallet("orv42", 27)
    assert screens[0][1] == {p: words[p - 1] if p <= 3 else "░" * 15 for p in range(1, 28)}
    for n in range(18, 0, -1):
        assert f"⏱  Auto-exit in {n} seconds if idle..." in out
    assert "Auto-exit in 0 seconds" not in out
    assert out.endswith(AUTO_EXIT + "\n" + "\n" * 50 + CLEARED + DONE), out[-300:]


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
@pytest.mark.parametrize("term", ["dumb", "xterm-256color"])
def test_interrupt_during_the_display(terminal, how, term):
    s = start_wallet(terminal, ["--words", "9"], term=term)
    s.expect(INPUT_MARK)
    if how == "ctrl-c":
        s.child.sendintr()
    else:
        s.child.kill(signal.SIGTERM)
    s.finish()
    assert (s.status, s.signal) == (1, None)
    assert s.echo_after, "terminal echo not restored"
    out = s.output
    after = out[out.rindex(INPUT_MARK):]
    plain = strip_ansi(after)
    positions = [plain.find(m) for m in [INTERRUPTED[0], CLEARED, *INTERRUPTED[1:]]]
    assert -1 not in positions and positions == sorted(positions), plain
    assert len(batch_screens(out)) == 1, "no further batch is drawn once the interrupt arrived"
    assert "Done. Memory zeroed" not in out
    if term == "xterm-256color":
        assert "\x1b[?1049l" in after, "the alternate screen is left"
        assert "\x1b[?25h" in after, "the cursor is shown again"
    else:
        assert "\x1b[?1049" not in out


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_interrupt_at_the_command_secret_prompt(terminal, how):
    s = Session(terminal, ["wallet"], term="xterm-256color").answer(COUNT_PROMPT["orv42"], "")
    s.expect(SECRET_PROMPT)
    assert s.child.waitnoecho(timeout=10)
    if how == "ctrl-c":
        s.child.send("half-typed")
        s.child.sendintr()
    else:
        s.child.kill(signal.SIGTERM)
    s.finish()
    assert (s.status, s.signal) == (1, None)
    assert s.echo_after, "terminal echo not restored"
    assert "half-typed" not in s.output
    plain = strip_ansi(s.output)
    positions = [plain.find(m, plain.index(SECRET_PROMPT)) for m in INTERRUPTED]
    assert -1 not in positions and positions == sorted(positions), plain
    assert CLEARED not in plain, "no display was active"
    assert PASSPHRASE_PROMPT not in plain
