"""One typed secret, one result on every face: the rows of tests/data/vectors/cross_face.json (accents
in both forms, compatibility characters, blanks around the secret, a byte order mark, an emoji) typed
at the command line's prompts under a pseudo-terminal and sent in the API's secret fields of the real
binary. The browser test of the pages reads the same file."""

import json
import urllib.parse

import pytest

from orv42_cli import INPUT_MARK, PASSPHRASE_PROMPT, SECRET_PROMPT, Session, batch_screens, vectors
from test_login_approval import LoginServer
from web_service import WebService

ROWS = vectors("cross_face")["cross_face"]
BY_NAME = {row["name"]: row for row in ROWS}
DIFFERS = "⚠️  This master secret differs from the one entered at start"
USER = "alice.smith:red-blue-green.duvo"


def secret_check_line(row):
    return f"Secret check: {row['check']}\n"


@pytest.mark.parametrize("row", ROWS, ids=[row["name"] for row in ROWS])
def test_command_line_derives_the_reference_and_shows_its_check(terminal, row):
    s = Session(terminal, ["--words", "9", "wallet"], master=row["secret"])
    s.secret(row["secret"]).secret(row["passphrase"], PASSPHRASE_PROMPT)
    for _ in range(3):
        s.expect(INPUT_MARK)
        s.child.sendline("")
    s.finish()
    assert s.status == 0, s.output
    assert secret_check_line(row) in s.output
    assert DIFFERS not in s.output
    words = [cells[pos] for i, (_, cells) in enumerate(batch_screens(s.output)) for pos in range(3 * i + 1, 3 * i + 4)]
    assert " ".join(words) == row["wallet_9"]

    s = Session(terminal, ["--identity", "user 1", "identity"], master=row["secret"])
    s.secret(row["secret"]).secret(row["passphrase"], PASSPHRASE_PROMPT).finish()
    assert s.status == 0, s.output
    assert secret_check_line(row) in s.output
    assert f"   🆔 User Identity:    {row['user_1']}\n" in s.output


def test_the_start_secret_and_the_command_secret_compare_as_one_text(terminal):
    """Typed composed at start and decomposed at the command's prompt: the same secret, no warning."""
    composed, decomposed = BY_NAME["composed accent"], BY_NAME["decomposed accent"]
    s = Session(terminal, ["--identity", "user 1", "identity"], master=composed["secret"] + " ")
    s.secret(decomposed["secret"]).secret("", PASSPHRASE_PROMPT).finish()
    assert s.status == 0, s.output
    assert DIFFERS not in s.output
    assert f"   🆔 User Identity:    {composed['user_1']}\n" in s.output


@pytest.fixture(scope="module")
def api(binary, tmp_path_factory):
    s = WebService(binary, str(tmp_path_factory.mktemp("cross-face"))).wait_ready()
    yield s
    s.stop()


def test_api_secret_fields_derive_the_reference(api):
    """The API's `secret` and `master_secret` fields: the identity from a secret and the pepper that a
    secret-based approval sends to the login server."""
    login_server = LoginServer()
    try:
        for row in ROWS:
            status, text = api.post("/api/identity",
                                    {"secret": row["secret"], "passphrase": row["passphrase"], "identityIndex": 1})
            assert status == 200, text
            assert json.loads(text)["identity"]["user_identity"] == row["api_user_1"], row["name"]

            status, text = api.post("/api/auth/init",
                                    {"username": USER, "server_addr": login_server.addr, "server_id": "srv-1"})
            assert status == 200, text
            code = json.loads(text)["code"]
            status, text = api.post(f"/verify/{code}?user={urllib.parse.quote(USER)}",
                                    {"master_secret": row["secret"], "passphrase": row["passphrase"]})
            assert status == 200, (row["name"], text)
            callback = json.loads(login_server.calls[-1]["body"])
            assert callback["code"] == code and callback["pepper"] == row["pepper_hex"], row["name"]
    finally:
        login_server.close()
