#!/usr/bin/python3
"""An independent reader and writer of encrypted identity files (Debian's python3-cryptography and
python3-argon2), for checking the program's files in both directions.

    tools/identity_file.py write <out.enc.json> <passphrase> <identity.json> [--kdf argon2id|pbkdf2] [--iterations N]
    tools/identity_file.py read <file.enc.json> <passphrase>          # prints the identity JSON
    tools/identity_file.py fixtures                                   # rewrites tests/data/identity_files/

File form: a JSON object indented by two spaces, keys version, encrypted_data, salt, nonce,
created_at, kdf[, iterations]; encrypted_data is Base64 of AES-256-GCM ciphertext + 16-byte tag
(12-byte nonce, no associated data); the key is Argon2id (t=1, m=65536 KiB, p=4, 32 bytes) of the
passphrase with the 16-byte salt, or PBKDF2-HMAC-SHA256 with "iterations" (100000 when absent).
"""

import base64
import datetime
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "data", "identity_files")


def derive_key(kdf, passphrase, salt, iterations):
    if kdf == "argon2id":
        return hash_secret_raw(passphrase.encode(), salt, time_cost=1, memory_cost=65536, parallelism=4,
                               hash_len=32, type=Type.ID)
    if kdf == "pbkdf2":
        return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                          iterations=iterations or 100000).derive(passphrase.encode())
    raise ValueError(f"unsupported KDF: {kdf}")


def write(path, passphrase, identity, kdf="argon2id", iterations=0, salt=None, nonce=None):
    salt = salt or os.urandom(16)
    nonce = nonce or os.urandom(12)
    plaintext = json.dumps(identity, indent=2).encode()
    sealed = AESGCM(derive_key(kdf, passphrase, salt, iterations)).encrypt(nonce, plaintext, None)
    doc = {
        "version": 1,
        "encrypted_data": base64.b64encode(sealed).decode(),
        "salt": base64.b64encode(salt).decode(),
        "nonce": base64.b64encode(nonce).decode(),
        "created_at": datetime.datetime.now().astimezone().replace(microsecond=0).isoformat(),
        "kdf": kdf,
    }
    if iterations:
        doc["iterations"] = iterations
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(doc, indent=2))
    os.chmod(path, 0o600)


def read(path, passphrase):
    with open(path) as f:
        doc = json.load(f)
    salt = base64.b64decode(doc["salt"], validate=True)
    nonce = base64.b64decode(doc["nonce"], validate=True)
    sealed = base64.b64decode(doc["encrypted_data"], validate=True)
    key = derive_key(doc.get("kdf"), passphrase, salt, doc.get("iterations", 0))
    return json.loads(AESGCM(key).decrypt(nonce, sealed, None))


USER = {"type": "user", "index": 7, "fingerprint": "ocean-maple", "version": 1, "first_name": "alice",
        "last_name": "smith", "user_identity": "alice.smith:ocean-maple.duvo", "created_at": 1765800000}
SERVER = {"type": "server", "index": 0, "device_id": 1000, "device_name": "red-fox.blue-owl.duvo",
          "fingerprint": "red-fox-blue-owl", "version": 1, "server_id": "srv-01",
          "dilithium_public": base64.b64encode(bytes(range(40))).decode(),
          "ed25519_public": base64.b64encode(bytes(32)).decode(), "created_at": 1765800001}


def fixtures():
    os.makedirs(FIXTURES, exist_ok=True)
    write(os.path.join(FIXTURES, "user_alice_smith_ocean-maple_duvo_7.enc.json"), "fixture passphrase", USER)
    write(os.path.join(FIXTURES, "server_srv-01.enc.json"), "fixture passphrase", SERVER, kdf="pbkdf2")
    write(os.path.join(FIXTURES, "user_pbkdf2_iterations.enc.json"), "fixture passphrase", USER, kdf="pbkdf2",
          iterations=2000)
    with open(os.path.join(FIXTURES, "identities.json"), "w") as f:
        json.dump({"source": "tools/identity_file.py fixtures: written by the independent Python implementation",
                   "passphrase": "fixture passphrase",
                   "files": {"user_alice_smith_ocean-maple_duvo_7.enc.json": USER,
                             "server_srv-01.enc.json": SERVER,
                             "user_pbkdf2_iterations.enc.json": USER}}, f, indent=2)


def main(argv):
    if argv[:1] == ["fixtures"]:
        fixtures()
    elif argv[:1] == ["read"]:
        print(json.dumps(read(argv[1], argv[2])))
    elif argv[:1] == ["write"]:
        kdf = argv[argv.index("--kdf") + 1] if "--kdf" in argv else "argon2id"
        iterations = int(argv[argv.index("--iterations") + 1]) if "--iterations" in argv else 0
        with open(argv[3]) as f:
            write(argv[1], argv[2], json.load(f), kdf, iterations)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
