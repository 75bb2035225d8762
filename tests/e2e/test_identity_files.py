"""Encrypted identity files through the real binary's API: interoperability with an independent
implementation in both directions, the file form, the refusals, symbolic links, and saves that fail
or are killed half-way."""

import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from web_service import WebService

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
FIXTURES = os.path.join(ROOT, "tests", "data", "identity_files")
TOOL = os.path.join(ROOT, "tools", "identity_file.py")

IDENTITY = {"type": "user", "index": 3, "fingerprint": "maple-ocean", "version": 1, "first_name": "bob",
            "last_name": "stone", "user_identity": "bob.stone:maple-ocean.duvo", "created_at": 1765801234}
FILE = "user_bob_stone_maple-ocean_duvo_3.enc.json"


@pytest.fixture
def service(binary, workdir):
    s = WebService(binary, str(workdir)).wait_ready()
    yield s
    s.stop()


def api(s, path, body=None, method="POST"):
    sep = "&" if "?" in path else "?"
    status, text = s.request(method, f"{path}{sep}token={s.token}", body)
    return status, json.loads(text)


def store_dir(workdir):
    return os.path.join(str(workdir), "data", "identities")


def test_files_of_the_independent_implementation_load(service, workdir):
    expected = json.load(open(os.path.join(FIXTURES, "identities.json")))
    os.makedirs(store_dir(workdir), mode=0o700, exist_ok=True)
    for name, identity in expected["files"].items():
        target = os.path.join(store_dir(workdir), name)
        shutil.copyfile(os.path.join(FIXTURES, name), target)
        os.chmod(target, 0o600)
        status, loaded = api(service, "/api/identity/load", {"filename": name, "passphrase": expected["passphrase"]})
        assert (status, loaded) == (200, identity), name


def test_a_saved_file_opens_with_the_independent_implementation(service, workdir):
    status, reply = api(service, "/api/identity/save",
                        {"identity": IDENTITY, "passphrase": "pass phrase", "filename": "ignored.enc.json"})
    assert (status, reply) == (200, {"success": True, "filename": FILE})
    path = os.path.join(store_dir(workdir), FILE)
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert os.stat(store_dir(workdir)).st_mode & 0o777 == 0o700
    text = open(path).read()
    doc = json.loads(text)
    assert list(doc) == ["version", "encrypted_data", "salt", "nonce", "created_at", "kdf"]
    assert doc["version"] == 1 and doc["kdf"] == "argon2id" and not text.endswith("\n")
    assert text == json.dumps(doc, indent=2)
    out = subprocess.run(["/usr/bin/python3", TOOL, "read", path, "pass phrase"], capture_output=True, text=True,
                         check=True)
    assert json.loads(out.stdout) == IDENTITY
    assert os.listdir(store_dir(workdir)) == [FILE]  # no temporary file left behind


def test_save_list_load_delete(service, workdir):
    assert api(service, "/api/identity/list") == (200, {"identities": None})
    assert api(service, "/api/identity/save", {"identity": IDENTITY, "passphrase": "p"})[0] == 200
    assert api(service, "/api/identity/list", method="GET") == (200, {"identities": [FILE]})
    assert api(service, "/api/identity/load", {"filename": FILE, "passphrase": "p"}, method="GET") == (200, IDENTITY)
    assert api(service, f"/api/identity/delete?filename={FILE}") == (200, {"success": True})
    assert api(service, f"/api/identity/delete?filename={FILE}") == (404, {"error": "Identity not found"})
    assert os.listdir(store_dir(workdir)) == []


def test_refusals_and_store_errors(service, workdir):
    d = store_dir(workdir)
    api(service, "/api/identity/list")
    assert api(service, "/api/identity/save", {"identity": IDENTITY, "passphrase": "right"})[0] == 200
    with open(os.path.join(d, "notes.txt"), "w") as f:
        f.write("x")
    open(os.path.join(d, "x.enc.json.bak"), "w").close()
    empty = os.path.join(d, "empty.enc.json")
    open(empty, "w").close()
    bad = json.load(open(os.path.join(d, FILE)))

    def planted(name, **changes):
        doc = dict(bad, **changes)
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(json.dumps(doc, indent=2))
        os.chmod(path, 0o600)

    planted("kdf.enc.json", kdf="scrypt")
    planted("nonce.enc.json", nonce="AAAAAAAAAAAAAAAA" + "AAAA")  # 15 bytes
    shutil.copyfile(os.path.join(d, FILE), os.path.join(d, "open.enc.json"))
    os.chmod(os.path.join(d, "open.enc.json"), 0o644)
    server = dict(IDENTITY, type="server", index=1000, device_id=1000, server_id="../escape")
    cases = [
        ("/api/identity/load", {"filename": FILE, "passphrase": "wrong"}, 500, "decryption failed (wrong passphrase?): "),
        ("/api/identity/load", {"filename": "open.enc.json", "passphrase": "right"}, 500, "insecure file permissions: 644"),
        ("/api/identity/load", {"filename": "kdf.enc.json", "passphrase": "right"}, 500, "unsupported KDF: scrypt"),
        ("/api/identity/load", {"filename": "nonce.enc.json", "passphrase": "right"}, 500, "invalid nonce length"),
        ("/api/identity/load", {"filename": "missing.enc.json", "passphrase": "right"}, 500, "failed to read encrypted file: "),
        ("/api/identity/load", {"filename": "../x", "passphrase": "p"}, 400, "Invalid filename"),
        ("/api/identity/load", {"filename": "sub/x.enc.json", "passphrase": "p"}, 400, "Invalid filename"),
        ("/api/identity/load", {"filename": ".", "passphrase": "p"}, 400, "Invalid filename"),
        ("/api/identity/load", {"filename": "a\u0000b", "passphrase": "p"}, 400, "Invalid filename"),
        ("/api/identity/load", {"filename": FILE}, 400, "Missing passphrase"),
        ("/api/identity/load", {"passphrase": "p"}, 400, "Missing filename"),
        ("/api/identity/load", "[", 400, "Invalid request"),
        ("/api/identity/save", {"passphrase": "p"}, 400, "Missing identity"),
        ("/api/identity/save", {"identity": None, "passphrase": "p"}, 400, "Missing identity"),
        ("/api/identity/save", {"identity": IDENTITY}, 400, "Missing passphrase"),
        ("/api/identity/save", {"identity": server, "passphrase": "p"}, 500, "Invalid filename"),
        ("/api/identity/delete?filename=..%2Fx", None, 400, "Invalid filename"),
        ("/api/identity/delete", None, 400, "Missing filename"),
    ]
    for path, body, status, message in cases:
        data = body.encode() if isinstance(body, str) else body
        got, reply = api(service, path, data)
        assert got == status and reply["error"].startswith(message), (path, body, reply)
    assert service.request("POST", "/api/identity/list", {})[0] == 401
    assert api(service, "/api/identity/list") == (200, {"identities": sorted(
        [FILE, "empty.enc.json", "kdf.enc.json", "nonce.enc.json", "open.enc.json"])})
    assert api(service, "/api/identity/delete?filename=empty.enc.json") == (200, {"success": True})
    assert not os.path.exists(empty)


# What /api/identity/from-mnemonic answers for index 7: a record for display, not an Identity.
FROM_MNEMONIC = {"identity_index": 7, "first_name": "Endolan", "last_name": "Climbett", "full_name": "Endolan.Climbett",
                 "user_identity": "endolan.climbett:panther-air.duvo", "fingerprint": "panther-air",
                 "full_fp": "panther-air-naive-vital-main", "mode": "orv42", "created_at": 1797330616}
SERVER = {"type": "server", "index": 1000, "device_id": 1000, "device_name": "red-fox.blue-owl.duvo",
          "fingerprint": "red-fox-blue-owl", "version": 1, "server_id": "srv-01", "created_at": 1765800001}


def without(record, key):
    return {k: v for k, v in record.items() if k != key}


NOT_IDENTITIES = [
    ("the from-mnemonic record", FROM_MNEMONIC),
    ("no type", without(IDENTITY, "type")),
    ("empty type", dict(IDENTITY, type="")),
    ("unknown type", dict(IDENTITY, type="admin")),
    ("type in capitals", dict(IDENTITY, type="User")),
    ("no index", without(IDENTITY, "index")),
    ("user index 0", dict(IDENTITY, index=0)),
    ("user index 1000", dict(IDENTITY, index=1000)),
    ("negative user index", dict(IDENTITY, index=-1)),
    ("no fingerprint", without(IDENTITY, "fingerprint")),
    ("empty fingerprint", dict(IDENTITY, fingerprint="")),
    ("server without a number", without(without(SERVER, "index"), "device_id")),
    ("server device 999", dict(SERVER, index=999, device_id=999)),
    ("server device 10000000", dict(SERVER, index=10000000, device_id=10000000)),
    ("server index and device ID apart", dict(SERVER, index=1000, device_id=1001)),
    ("server without its ID", without(SERVER, "server_id")),
    ("device index 7", {"type": "device", "index": 7, "fingerprint": "a-b-c-d"}),
]


def test_save_refuses_a_record_that_is_no_identity(service, workdir):
    for label, record in NOT_IDENTITIES:
        assert api(service, "/api/identity/save", {"identity": record, "passphrase": "p"}) == \
            (400, {"error": "Invalid identity"}), label
    assert not os.path.exists(store_dir(workdir)) or os.listdir(store_dir(workdir)) == []


EDGE_IDENTITIES = [
    (IDENTITY, FILE),
    ({**SERVER, "index": 0}, "server_srv-01.enc.json"),         # numbered by device_id alone, as old files are
    (without(SERVER, "device_id"), "server_srv-01.enc.json"),  # or by index alone
    ({"type": "device", "index": 9999999, "device_id": 9999999, "fingerprint": "a-b-c-d",
      "device_name": "a-b.c-d.duvo"}, "device_a-b_c-d_duvo_9999999.enc.json"),
    ({"type": "device", "device_id": 1000, "fingerprint": "a-b-c-d", "device_name": "a-b.c-d.duvo"},
     "device_a-b_c-d_duvo_1000.enc.json"),  # numbered by device_id alone
    (dict(IDENTITY, index=1), "user_bob_stone_maple-ocean_duvo_1.enc.json"),
    (dict(IDENTITY, index=999), "user_bob_stone_maple-ocean_duvo_999.enc.json"),
]


def test_save_takes_identities_at_the_edges_of_their_ranges(service):
    for record, name in EDGE_IDENTITIES:
        assert api(service, "/api/identity/save", {"identity": record, "passphrase": "p"}) == \
            (200, {"success": True, "filename": name}), record
        # Loading gives the record back, with the numbers it left out as zeros.
        assert api(service, "/api/identity/load", {"filename": name, "passphrase": "p"}) == \
            (200, {"index": 0, "version": 0, "created_at": 0, **record}), record


DEVICE = {"type": "device", "index": 1000, "device_id": 1000, "device_name": "red-fox.blue-owl.duvo",
          "fingerprint": "red-fox-blue-owl", "version": 1, "created_at": 1765800002}
OTHER_DEVICE = dict(DEVICE, device_name="gray-cat.pale-elk.duvo", fingerprint="gray-cat-pale-elk")


def test_devices_of_one_number_get_files_of_their_own_and_old_names_still_load(service, workdir):
    """Two different devices numbered 1000 are two files (a device has no user identity to tell them apart),
    and a device file saved under the name earlier versions gave it still loads by that name."""
    names = {}
    for record, passphrase in ((DEVICE, "one"), (OTHER_DEVICE, "two")):
        status, reply = api(service, "/api/identity/save", {"identity": record, "passphrase": passphrase})
        assert status == 200, reply
        names[reply["filename"]] = (record, passphrase)
    assert sorted(names) == ["device_gray-cat_pale-elk_duvo_1000.enc.json", "device_red-fox_blue-owl_duvo_1000.enc.json"]
    old_name = "user__1000.enc.json"  # what a device was saved as before: no user identity, its number
    subprocess.run(["/usr/bin/python3", TOOL, "write", os.path.join(store_dir(workdir), old_name), "old",
                    "/dev/stdin"], input=json.dumps(DEVICE), text=True, check=True)  # mode 0600, as saved
    names[old_name] = (DEVICE, "old")
    assert api(service, "/api/identity/list") == (200, {"identities": sorted(names)})
    for name, (record, passphrase) in names.items():
        assert api(service, "/api/identity/load", {"filename": name, "passphrase": passphrase}) == (200, record), name


def test_symbolic_links_in_the_store_are_not_followed(service, workdir):
    d = store_dir(workdir)
    api(service, "/api/identity/list")
    outside = os.path.join(str(workdir), "outside.txt")
    with open(outside, "w") as f:
        f.write("keep me")
    # Loading and deleting a link never reach its target; deleting removes the link itself.
    os.symlink(outside, os.path.join(d, FILE))
    assert api(service, "/api/identity/load", {"filename": FILE, "passphrase": "p"})[0] == 500
    assert api(service, f"/api/identity/delete?filename={FILE}")[0] == 200
    assert not os.path.lexists(os.path.join(d, FILE))
    # A save replaces a link at its name with the file, never writing through it.
    os.symlink(outside, os.path.join(d, FILE))
    assert api(service, "/api/identity/save", {"identity": IDENTITY, "passphrase": "p"})[0] == 200
    assert not os.path.islink(os.path.join(d, FILE))
    assert api(service, "/api/identity/load", {"filename": FILE, "passphrase": "p"})[0] == 200
    assert open(outside).read() == "keep me"


def _fsize_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_a_save_that_fails_part_way_keeps_the_old_file(binary, workdir, service):
    assert api(service, "/api/identity/save", {"identity": IDENTITY, "passphrase": "p"})[0] == 200
    service.stop()
    # A file size limit stands in for a full disk: the new file cannot be written whole.
    limited = WebService(binary, str(workdir), preexec_fn=_fsize_limit(16000)).wait_ready()
    try:
        bigger = dict(IDENTITY, first_name="b" * 40000)
        status, reply = api(limited, "/api/identity/save", {"identity": bigger, "passphrase": "q"})
        assert status == 500 and reply["error"].startswith("failed to write encrypted file: "), reply
        assert api(limited, "/api/identity/load", {"filename": FILE, "passphrase": "p"}) == (200, IDENTITY)
        assert os.listdir(store_dir(workdir)) == [FILE]
    finally:
        limited.stop()


def test_killed_during_saves_leaves_a_whole_file(binary, workdir):
    variants = [dict(IDENTITY, created_at=i) for i in range(1000)]
    for round_ in range(3):
        s = WebService(binary, str(workdir)).wait_ready()
        stop = threading.Event()
        sent, confirmed, refused = [], [], []  # created_at of every save sent, answered 200, answered otherwise

        def save_loop():
            i = 0
            while not stop.is_set():
                record = variants[(round_ * 300 + i) % 1000]
                sent.append(record["created_at"])
                try:
                    status, reply = api(s, "/api/identity/save", {"identity": record, "passphrase": "p"})
                except Exception:  # noqa: BLE001 - the process is killed under us
                    return
                (confirmed if status == 200 else refused).append((record["created_at"], status, reply))
                i += 1

        worker = threading.Thread(target=save_loop)
        worker.start()
        # The kill comes once this round has 1, 4 and 7 confirmed saves, so the file must be there, the
        # next save is under way, and each round kills at another point of the saves (a bounded poll
        # for that count, however fast the machine saves).
        wanted = 1 + 3 * round_
        deadline = time.monotonic() + 60
        while len(confirmed) < wanted and not refused and worker.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        stop.set()
        worker.join(timeout=60)
        assert not worker.is_alive(), f"round {round_}: the saving thread did not end"
        assert refused == [], f"round {round_}: {refused[:3]}"
        assert confirmed, f"round {round_}: no save was confirmed within 60 s, so the kill tested nothing"
        # Whole, and either the last confirmed save or the one the kill interrupted.
        check = WebService(binary, str(workdir)).wait_ready()
        try:
            status, loaded = api(check, "/api/identity/load", {"filename": FILE, "passphrase": "p"})
            assert status == 200 and loaded["user_identity"] == IDENTITY["user_identity"], loaded
            assert loaded["created_at"] in {confirmed[-1][0], sent[-1]}, (round_, loaded, confirmed[-1], sent[-1])
        finally:
            check.stop()
