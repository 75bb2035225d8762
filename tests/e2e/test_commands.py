"""The generate, identity, device, verify and validate commands under a pseudo-terminal: prompts,
the integer rule of the index prompts, range errors, and identities checked against the golden
vectors and the independent reference generator."""

import pytest

from orv42_cli import (
    ESC, DEVICE_PROMPT, MASTER, PASSPHRASE_PROMPT, RULE, SECRET, SECRET_PROMPT, TYPE_PROMPT,
    USER_PROMPT, Session, expected_identity, expected_wallet, golden_base_mnemonic, identity_fields, reference,
    vectors,
)
from orv42_e2e import strip_ansi

RED = "\x1b[38;5;196m"
VERIFY_COUNTS = " (verify takes 9, 18, 27, 36, 45, 54, 63, 72, 81, 90 or 99 words in mode orv42; 12 or 24 in bip39)"


def check_common(s, *secrets):
    """What every finished command run shares: no secret shown, echo back on, and on a dumb
    terminal no escape sequence at all."""
    for secret in (MASTER, *secrets):
        if secret:
            assert secret not in s.output, f"{secret!r} was echoed"
    assert s.echo_after, "terminal echo not restored"
    assert s.signal is None
    if s.term == "dumb":
        assert s.output.count(ESC) == 0, s.output


def assert_user_identity(output, index, passphrase=""):
    want = expected_identity(index, passphrase)
    assert identity_fields(output) == {
        "full_name": want["full_name"], "user_identity": want["user_identity"],
        "fingerprint": want["fingerprint"], "full_fp": want["full_fp"],
    }, output
    assert f"   User Index:  #{index:03d}\n" in strip_ansi(output)
    assert f"💡 User #{index:03d} is deterministic — same secret = same identity\n" in output
    progress = f"👤 Deriving User Identity #{index:03d} from mnemonic... "
    assert f"{progress}\n{RULE}\n✅ YOUR USER IDENTITY\n" in strip_ansi(output)


def assert_device_identity(output, device_id, passphrase=""):
    want = expected_identity(device_id, passphrase)
    assert identity_fields(output) == {
        "device_name": want["full_name"], "device_fqdn": want["user_identity"],
        "fingerprint": want["fingerprint"], "full_fp": want["full_fp"],
    }, output
    assert f"   Device ID:  {device_id:07d}\n" in strip_ansi(output)
    assert f"💡 Device ID {device_id:07d} is deterministic — same secret = same device name\n" in output
    assert f"📱 Deriving Device Identity #{device_id:07d} from mnemonic... \n" in output


def test_reference_reproduces_the_golden_identities():
    """The expected values below come from the reference generator; it must agree with the vectors."""
    for row in vectors("identity")["identity_from_mnemonic"]:
        got = reference.identity_from_mnemonic(row["mnemonic"].split(), row["index"])
        assert got == {k: row[k] for k in got}
    assert reference.purpose_proof(SECRET, "", "base").hex() == vectors("proof")["purpose_proof"][0]["proof_hex"]
    assert reference.mnemonic_from_entropy(reference.purpose_proof(SECRET, "", "base"), 9) == golden_base_mnemonic("")


def test_generate_with_identity_option_asks_no_type_or_index(terminal):
    s = Session(terminal, ["--identity", "user 7", "generate"]).secrets().finish()
    assert s.status == 0, s.output
    check_common(s, SECRET)
    out = s.output
    assert "🔐 ORV-42 GENERATOR [Mode: ORV42]\n" + RULE + "\n\n\n" + SECRET_PROMPT in out
    assert TYPE_PROMPT not in out and USER_PROMPT not in out
    assert "           DUVO Mnemonic System v2.0.0 [ORV-42]" in out  # the banner
    assert_user_identity(out, 7)


def test_generate_device_option_in_bip39_mode(terminal):
    s = Session(terminal, ["--mode", "bip39", "--identity", "device 1000", "generate"]).secrets().finish()
    assert s.status == 0, s.output
    check_common(s, SECRET)
    assert "🔐 ORV-42 GENERATOR [Mode: BIP39]\n" in s.output
    assert "   Mode:  [BIP-39]\n" in s.output
    assert DEVICE_PROMPT not in s.output
    # Devices come from the same base mnemonic as users; the mode does not enter the derivation.
    assert_device_identity(s.output, 1000)


@pytest.mark.parametrize(
    "type_answer, index_answers, flow, index",
    [
        ("", [""], "user", 1),
        ("user", ["12abc"], "user", 12),
        ("users", ["letters"], "user", 1),          # anything but "device" is the user flow
        ("", ["999"], "user", 999),
        ("", ["0", "5"], "user", 5),                # 0 makes the flow ask once more
        ("", ["+3"], "user", 3),
        ("DEVICE", [""], "device", 1000),           # the answer is lower-cased
        ("device", ["9999999"], "device", 9999999),
        ("device", ["0", ""], "device", 1000),
        ("device", ["99999999999999999999"], "device", 1000),  # beyond 64 bits: the default stays
    ],
)
def test_generate_prompts_and_integer_scanning(terminal, type_answer, index_answers, flow, index):
    s = Session(terminal, ["generate"]).answer(TYPE_PROMPT, type_answer)
    prompt = USER_PROMPT if flow == "user" else DEVICE_PROMPT
    for answer in index_answers:
        s.answer(prompt, answer)
    s.secrets().finish()
    assert s.status == 0, s.output
    check_common(s, SECRET)
    assert s.output.count(prompt) == len(index_answers)
    assert f"\n\n{TYPE_PROMPT}{type_answer}\n\n{prompt}" in s.output
    if flow == "user":
        assert_user_identity(s.output, index)
    else:
        assert_device_identity(s.output, index)


@pytest.mark.parametrize("term", ["dumb", "xterm-256color"])
@pytest.mark.parametrize(
    "args, script, line",
    [
        (["generate"], [(TYPE_PROMPT, ""), (USER_PROMPT, "1000")], "❌ Invalid user index: 1000 (must be 1-999)"),
        (["generate"], [(TYPE_PROMPT, ""), (USER_PROMPT, "-1")], "❌ Invalid user index: -1 (must be 1-999)"),
        (["generate"], [(TYPE_PROMPT, ""), (USER_PROMPT, "0"), (USER_PROMPT, "nope")],
         "❌ Invalid user index: 0 (must be 1-999)"),
        (["generate"], [(TYPE_PROMPT, "device"), (DEVICE_PROMPT, "999")],
         "❌ Invalid device ID: 999 (must be 1000-9999999)"),
        (["generate"], [(TYPE_PROMPT, "device"), (DEVICE_PROMPT, "10000000")],
         "❌ Invalid device ID: 10000000 (must be 1000-9999999)"),
    ],
)
def test_range_errors_end_with_a_red_line(terminal, term, args, script, line):
    s = Session(terminal, args, term=term)
    for prompt, answer in script:
        s.answer(prompt, answer)
    s.finish()
    assert s.status == 1, s.output
    check_common(s)
    assert SECRET_PROMPT not in s.output, "no secret is asked for after a range error"
    if term == "dumb":
        assert s.output.endswith(line + "\n"), s.output
    else:
        assert RED + line + "\x1b[0m\n" in s.output
        assert s.output.endswith("\x1b[0m\x1b[?25h\x1b[?7h\r\x1b[K"), "the terminal is reset before the exit"


@pytest.mark.parametrize(
    "secret, line",
    [
        ("seven77", "❌ secret must be at least 8 characters"),
        ("12345678", "❌ secret cannot be numbers only - please include letters or symbols"),
    ],
)
def test_weak_secret_at_the_command_prompt(terminal, secret, line):
    s = Session(terminal, ["identity"]).secret(secret).finish()
    assert s.status == 1
    check_common(s, secret)
    assert s.output.endswith(line + "\n")
    assert PASSPHRASE_PROMPT not in s.output


def test_identity_command_uses_the_option_or_asks(terminal):
    # Without --identity the identity command takes user 1 without asking.
    s = Session(terminal, ["identity"]).secrets().finish()
    assert s.status == 0, s.output
    assert "🆔 USER IDENTITY GENERATOR [Mode: ORV42]\n" + RULE + "\n\n\n" + SECRET_PROMPT in s.output
    assert_user_identity(s.output, 1)
    # With --identity naming a device, the identity command has no user index and asks for one.
    s = Session(terminal, ["--identity", "device 1000", "identity"]).answer(USER_PROMPT, "42").secrets().finish()
    assert s.status == 0, s.output
    assert_user_identity(s.output, 42)


def test_device_command_uses_the_option_or_asks(terminal):
    s = Session(terminal, ["device"]).secrets().finish()
    assert s.status == 0, s.output
    assert "📱 DEVICE IDENTITY GENERATOR [Mode: ORV42]\n" in s.output
    assert_device_identity(s.output, 1000)
    s = Session(terminal, ["--identity", "user 7", "device"]).answer(DEVICE_PROMPT, "1234567 please").secrets().finish()
    assert s.status == 0, s.output
    assert_device_identity(s.output, 1234567)


def test_passphrase_gives_another_identity_and_is_not_echoed(terminal):
    s = Session(terminal, ["--identity", "user 7", "generate"]).secrets(passphrase="TREZOR").finish()
    assert s.status == 0, s.output
    check_common(s, SECRET, "TREZOR")
    assert_user_identity(s.output, 7, passphrase="TREZOR")
    assert expected_identity(7, "TREZOR") != expected_identity(7, "")


def test_the_same_input_prints_the_same_identity(terminal):
    outputs = [Session(terminal, ["--identity", "user 3", "generate"]).secrets().finish().output for _ in range(2)]
    assert identity_fields(outputs[0]) == identity_fields(outputs[1])


# ---------------------------------------------------------------------------------------------
# verify and validate

BIP12 = vectors("bip39")["bip39_mnemonic"][0]["mnemonic"]
OWN9 = golden_base_mnemonic("")


@pytest.mark.parametrize(
    "typed, status, tail",
    [
        (BIP12.upper(), 0, "\n📋 Detected mode: BIP39\n\n✅ Valid mnemonic!\n   Word Count:  12\n"
                           "   Mode:        BIP39\n   Checksum:    ✓ Valid\n"),
        (OWN9, 0, "\n📋 Detected mode: ORV42\n\n✅ Valid mnemonic!\n   Word Count:  9\n   Mode:        ORV42\n"),
        (" ".join(["abandon"] * 12), 1, "\n📋 Detected mode: BIP39\n❌ Invalid BIP39 checksum\n"),
        (" ".join(BIP12.split()[:-1] + ["zoo"]), 1, "\n📋 Detected mode: BIP39\n❌ Invalid BIP39 checksum\n"),
        (OWN9 + " extra", 1, "❌ Invalid word count: 10" + VERIFY_COUNTS + "\n"),
        # The wallet command makes 13 words; verify refuses them and says which counts it takes.
        (" ".join(expected_wallet("orv42", 13)), 1, "❌ Invalid word count: 13" + VERIFY_COUNTS + "\n"),
        ("", 1, "❌ No words entered\n"),
        ("abandon Xyzzy abandon abandon plugh abandon abandon abandon abandon", 1,
         "\n📋 Detected mode: ORV42\n❌ Invalid words: 2:Xyzzy, 5:plugh\n"),
    ],
)
def test_verify(terminal, typed, status, tail):
    s = Session(terminal, ["verify"]).answer("📝 Enter mnemonic to verify: ", typed).finish()
    assert s.status == status, s.output
    check_common(s)
    assert s.output.startswith("\n" + "=" * 69 + "\n"), "the banner comes first"
    prompt = "📝 Enter mnemonic to verify: "
    assert s.output.endswith("🔍 VERIFY MNEMONIC\n" + RULE + "\n\n" + prompt + typed + "\n" + tail)


def test_verify_error_is_red_with_colour(terminal):
    s = Session(terminal, ["verify"], term="xterm-256color")
    s.answer("📝 Enter mnemonic to verify: ", "one two").finish()
    assert s.status == 1
    assert RED + "❌ Invalid word count: 2" + VERIFY_COUNTS + "\x1b[0m\n" in s.output
    assert "\x1b[38;5;39m📝 Enter mnemonic to verify: \x1b[0m" in s.output


def test_validate_reports_the_word_list(terminal):
    s = Session(terminal, ["validate"]).finish()
    assert s.status == 0
    check_common(s)
    assert s.output.endswith(
        "📊 STATISTICAL VALIDATION\n" + RULE + "\n\n"
        "This test generates 10,000 mnemonics and analyzes distribution.\n\n"
        "Running validation... \n   Wordlist size: 2048 words\n   Statistical validation placeholder.\n\n"
        "✅ Validation check complete\n")


DIFFERS = "⚠️  This master secret differs from the one entered at start; the one just entered is used.\n"


@pytest.mark.parametrize("command", ["identity", "device"])
def test_a_second_secret_that_differs_from_the_first_is_pointed_out(terminal, command):
    """The secret is typed twice without echo; when the two entries differ the command says so once,
    before anything is derived, and names neither; when they agree nothing is added."""
    differing = Session(terminal, [command]).secrets().finish()
    assert differing.status == 0, differing.output
    assert differing.output.count(DIFFERS) == 1, differing.output
    assert differing.output.index(DIFFERS) < differing.output.index(PASSPHRASE_PROMPT)
    check_common(differing, SECRET)
    same = Session(terminal, [command], master=SECRET).secrets().finish()
    assert same.status == 0, same.output
    assert "differs" not in same.output
    # The warning is the only difference between the two runs.
    assert differing.output.replace(DIFFERS, "") == same.output
