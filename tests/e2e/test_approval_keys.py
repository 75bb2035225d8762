"""Verified login approval against the real binary and a real login server: the approval-key command's
enrolment body enrols at the service, an enrolled identity is approved only with its key (a signature
over the login on the proof road, the secret that gives the key on the secret road), the login server
learns "verified", and the key file survives restarts and a killed save. Keys and signatures come from
tests/data/vectors/approval_key.json (the independent reference)."""

import json
import os
import signal
import threading
import time
import urllib.parse

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from orv42_cli import PASSPHRASE_PROMPT, Session, USER_PROMPT, vectors
from test_login_approval import init, login_server, service  # noqa: F401 - the fixtures
from web_service import WebService

DOC = vectors("approval_key")
KEYS = {row["name"]: row for row in DOC["approval_keys"]}
PLAIN = KEYS["plain ASCII, user 1"]
BLANKS = KEYS["blanks around, user 999"]
NOT_VERIFIED = "Approval not verified - wrong secret or passphrase"
KEY_FILE = os.path.join("data", "orv42", "approval-keys.json")


def sign(row, code, server_addr, server_id="srv-1"):
    """The approval signature, as the reference signs it (RFC 8032 Ed25519 of the seed)."""
    text = DOC["labels"]["approvalSignatureLabel"] + "\n".join([code, row["user"], server_addr, server_id])
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(row["seed_hex"])).sign(text.encode()).hex()


def evidence(code, server_addr, row=PLAIN, server_id="srv-1"):
    """What a verified approval's callback and result add: the key, its signature and the message signed."""
    return {"approval_key": row["public_key_hex"], "approval_signature": sign(row, code, server_addr, server_id),
            "approval_message": DOC["labels"]["approvalSignatureLabel"] + "\n".join([code, row["user"], server_addr,
                                                                                     server_id])}


def enrol(service, row, **extra):
    body = {"proof": row["base_proof_hex"], "index": row["index"], "approval_key": row["public_key_hex"], **extra}
    status, text = service.post("/api/identity/approval-key", body)
    return status, json.loads(text)


def status_of(service, code):
    return json.loads(service.get(f"/api/auth/status?code={code}")[1])


def test_the_commands_enrolment_body_enrols_the_references_key(terminal, service):
    row = KEYS["plain ASCII with a passphrase, user 7"]
    # A device chosen with --identity: the command asks for the user index.
    s = Session(terminal, ["--identity", "device 1000", "approval-key"])
    s.answer(USER_PROMPT, str(row["index"])).secret(row["secret"]).secret(row["passphrase"], PASSPHRASE_PROMPT).finish()
    assert s.status == 0, s.output
    assert f"   🆔 User Identity:  {row['user']}\n" in s.output
    assert f"   🔑 Approval Key:   {row['public_key_hex']}\n" in s.output
    body_line = next(line for line in s.output.splitlines() if line.startswith('{"proof":'))
    body = json.loads(body_line)
    assert body == {"proof": row["base_proof_hex"], "index": 7, "approval_key": row["public_key_hex"]}
    status, text = service.post("/api/identity/approval-key", body)
    assert status == 200, text
    assert json.loads(text)["user"] == row["user"]


def test_proof_road_needs_the_enrolled_keys_signature(service, login_server):
    ls = login_server()
    assert enrol(service, PLAIN)[0] == 200
    assert enrol(service, PLAIN)[0] == 200  # the same key again
    status, reply = enrol(service, PLAIN, approval_key=KEYS["composed accent, user 1"]["public_key_hex"])
    assert (status, reply) == (409, {"error": "Approval key already enrolled - revoke it first"})

    code = init(service, ls.addr, username=PLAIN["user"])["code"]
    page = service.get(f"/verify/{code}?user=" + urllib.parse.quote(PLAIN["user"]))[1]
    assert 'data-approval-key="enrolled"' in page
    approval = {"code": code, "proof": "ab" * 32, "username": PLAIN["user"], "fingerprint": ""}
    # Each refusal says how many more the login takes before it is cancelled (five in all).
    wrong = (None, sign(PLAIN, code, "127.0.0.1:1"), sign(KEYS["composed accent, user 1"], code, ls.addr))
    for tries_left, signature in zip((4, 3, 2), wrong):
        body = approval if signature is None else {**approval, "signature": signature}
        status, text = service.request("POST", "/api/auth/approve", body)
        assert (status, json.loads(text)) == (401, {"error": NOT_VERIFIED, "tries_left": tries_left})
        assert status_of(service, code)["status"] == "pending"
    assert not ls.calls
    status, text = service.request("POST", "/api/auth/approve", {**approval, "signature": sign(PLAIN, code, ls.addr)})
    assert (status, json.loads(text)) == (200, {"success": True, "message": "Authentication successful", "verified": True})
    assert json.loads(ls.calls[-1]["body"]) == {"code": code, "success": True, "username": PLAIN["user"], "verified": True,
                                                **evidence(code, ls.addr)}

    # A login server that missed the callback learns it by polling.
    ls.status = 500
    code = init(service, ls.addr, username=PLAIN["user"])["code"]
    status, text = service.request("POST", "/api/auth/approve",
                                   {**approval, "code": code, "signature": sign(PLAIN, code, ls.addr)})
    assert json.loads(text)["verified"] is True
    assert status_of(service, code)["verified"] is True
    assert json.loads(service.get(f"/api/auth/result?code={code}")[1]) == {
        "status": "approved", "success": True, "username": PLAIN["user"], "verified": True, **evidence(code, ls.addr)}

    # Five wrong signatures cancel the login.
    code = init(service, ls.addr, username=PLAIN["user"])["code"]
    for _ in range(5):
        assert service.request("POST", "/api/auth/approve", {**approval, "code": code})[0] == 401
    assert status_of(service, code)["status"] == "expired"


def test_secret_road_derives_the_key_from_the_secret_it_is_given(service, login_server):
    ls = login_server()
    assert enrol(service, BLANKS)[0] == 200
    code = init(service, ls.addr, username=BLANKS["user"])["code"]
    link = f"/verify/{code}?user=" + urllib.parse.quote(BLANKS["user"])
    status, text = service.request("POST", link, {"master_secret": "padded secret!", "passphrase": ""})
    assert (status, json.loads(text)) == (401, {"success": False, "error": NOT_VERIFIED, "tries_left": 4})
    assert status_of(service, code)["status"] == "pending" and not ls.calls
    # The secret as typed, blanks around it included: the same key.
    status, text = service.request("POST", link, {"master_secret": BLANKS["secret"], "passphrase": ""})
    assert (status, json.loads(text)["verified"]) == (200, True), text
    callback = json.loads(ls.calls[-1]["body"])
    assert callback["verified"] is True and len(callback["pepper"]) == 64


def test_an_identity_without_a_key_is_approved_as_before(service, login_server):
    ls = login_server()
    user = KEYS["emoji, passphrase with blanks, user 2"]["user"]
    code = init(service, ls.addr, username=user)["code"]
    assert 'data-approval-key="none"' in service.get(f"/verify/{code}?user=" + urllib.parse.quote(user))[1]
    status, text = service.request("POST", "/api/auth/approve",
                                   {"code": code, "proof": "cd" * 32, "username": user, "signature": "00" * 64})
    assert (status, json.loads(text)) == (200, {"success": True, "message": "Authentication successful", "verified": False})
    assert json.loads(ls.calls[-1]["body"])["verified"] is False


def test_keys_survive_restarts_revocation_and_a_killed_save(binary, workdir, login_server):
    ls = login_server()
    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert enrol(s, PLAIN)[0] == 200 and enrol(s, BLANKS)[0] == 200
        status, text = s.post("/api/identity/approval-key/revoke", {"user": BLANKS["user"]})
        assert (status, json.loads(text)) == (200, {"success": True, "user": BLANKS["user"]})
        assert s.post("/api/identity/approval-key/revoke", {"user": BLANKS["user"]})[0] == 404
        assert s.request("POST", "/api/identity/approval-key/revoke", {"user": PLAIN["user"]})[0] == 401
    finally:
        s.stop()
    assert oct(os.stat(KEY_FILE).st_mode & 0o777) == "0o600"

    s = WebService(binary, str(workdir)).wait_ready()
    try:
        assert "✅ Loaded 1 approval keys from disk" in s.stdout() + s.stderr()
        code = init(s, ls.addr, username=PLAIN["user"])["code"]
        assert s.request("POST", "/api/auth/approve",
                         {"code": code, "proof": "ab" * 32, "username": PLAIN["user"]})[0] == 401
        # Enrolments of other identities of the same proof while the process is killed.
        stop = threading.Event()

        def storm():
            index = 2
            while not stop.is_set() and index < 999:
                try:
                    s.post("/api/identity/approval-key",
                           {"proof": PLAIN["base_proof_hex"], "index": index, "approval_key": f"{index:064x}"})
                except OSError:
                    return
                index += 1

        worker = threading.Thread(target=storm)
        worker.start()
        deadline = time.monotonic() + 30
        while len(json.load(open(KEY_FILE))["approval_keys"]) < 20:
            assert time.monotonic() < deadline, "enrolments never reached the file"
            time.sleep(0.01)
        os.kill(s.proc.pid, signal.SIGKILL)
        s.proc.wait()
        stop.set()
        worker.join(timeout=30)
    finally:
        s.stop()

    s = WebService(binary, str(workdir)).wait_ready()
    try:
        keys = json.load(open(KEY_FILE))["approval_keys"]
        assert PLAIN["user"] in keys and len(keys) >= 20
        assert f"✅ Loaded {len(keys)} approval keys from disk" in s.stdout() + s.stderr()
        assert not [n for n in os.listdir(os.path.dirname(KEY_FILE)) if ".tmp-" in n]
    finally:
        s.stop()


SMALL_ORDER_KEYS = [
    "01" + "00" * 31,  # the neutral point: one constant signature would verify every message
    "00" * 32,
    "ec" + "ff" * 30 + "7f",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "ee" + "ff" * 30 + "7f",  # 1 written as p + 1: not canonical
    "f0" + "ff" * 30 + "7f",  # y = p + 3: not canonical
]


def test_keys_that_would_verify_a_constant_signature_are_refused(service):
    for key in SMALL_ORDER_KEYS:
        assert enrol(service, PLAIN, approval_key=key) == (400, {"error": "Invalid approval key"}), key
    # Nothing was enrolled: the identity still takes the reference key.
    assert enrol(service, PLAIN)[0] == 200
