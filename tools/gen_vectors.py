#!/usr/bin/python3
"""Independent reference generator for the golden vectors of the orv42 derivation engine.

This script recomputes, in plain Python, every value the C++ derivation engine
must produce (own-scheme mnemonics, BIP-39 mnemonics, identities, proofs,
peppers, knock words and server keys) and writes them as JSON under
tests/data/vectors/.  The C++ unit tests replay each case and compare.  The script
deliberately shares no code with the engine: it reads only the frozen label values
from internal/orv42/core/labels.h and internal/orv42/core/server_labels.h and the
three compiled-in word lists.

Building blocks (Debian's /usr/bin/python3 and its packages):
  hashlib       SHA-256, SHA3-256, SHA3-512, SHAKE256, PBKDF2-HMAC
  argon2        Argon2id (python3-argon2, argon2-cffi low-level API)
  cryptography  HKDF over SHA-256 and SHA3-256, Ed25519 public keys
  unicodedata   NFKD normalisation
  mnemonic      python-mnemonic, used only as a second opinion on BIP-39

Outputs (tests/data/vectors/):
  mnemonic.json  own-scheme mnemonics (hardened route and entropy route)
  bip39.json     BIP-39 mnemonics from a secret and from entropy
  identity.json  identities from a mnemonic and from a secret
  proof.json     purpose proofs and everything derived from a proof
  pepper.json    peppers and knock words
  secret_check.json  the pages' three-symbol secret check of a typed secret
  cross_face.json    typed secrets and passphrases (accents in both forms, compatibility
                 characters, surrounding blanks, an emoji) with what every face must derive
                 from them: the text after NFKD and trimming, the secret check, wallet
                 words, identities and the pepper
  approval_key.json  approval keys (Ed25519 from PBKDF2 of the typed secret and the user identity)
                 and approval signatures over (code, user, login server address and ID)
  server.json    server IDs and server key material from a proof (the Dilithium
                 public key is left to the C++ tests: no lattice arithmetic here)

The hardened mnemonic route needs 256 MiB and eight Argon2id passes per case,
so a full run takes a few minutes.

Usage:
  tools/gen_vectors.py            regenerate the files
  tools/gen_vectors.py --check    regenerate in memory and compare with the files on disk
"""

import argparse
import hashlib
import hmac
import json
import os
import re
import sys
import time
import unicodedata

import argon2.low_level
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from mnemonic import Mnemonic

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LABELS_HEADER = os.path.join(REPO_ROOT, "internal", "orv42", "core", "labels.h")
SERVER_LABELS_HEADER = os.path.join(REPO_ROOT, "internal", "orv42", "core", "server_labels.h")
WORDLIST_DIR = os.path.join(REPO_ROOT, "pkg", "shared", "wordlists")
OUT_DIR = os.path.join(REPO_ROOT, "tests", "data", "vectors")

SOURCE_NOTE = (
    "tools/gen_vectors.py: independent Python reference (hashlib, argon2-cffi, "
    "cryptography, unicodedata, python-mnemonic) using the labels of "
    "internal/orv42/core/labels.h"
)
SERVER_SOURCE_NOTE = (
    "tools/gen_vectors.py: independent Python reference (hashlib, cryptography) using the labels of "
    "internal/orv42/core/labels.h and internal/orv42/core/server_labels.h"
)

LABEL_NAMES = [
    "deterministicSaltLabel",
    "saltDerivationInfo",
    "wordDerivationInfo",
    "baseIdentityContext",
    "identityContextPrefix",
    "walletContextPrefix",
    "userTagPrefix",
    "identityFingerprintSaltPrefix",
    "identityFingerprintTagPrefix",
    "deviceNameTagPrefix",
    "deviceFingerprintTagPrefix",
    "proofSaltPrefix",
    "proofSaltSuffix",
    "userNameProofInfo",
    "userFingerprintProofInfo",
    "deviceNameProofInfo",
    "deviceFingerprintProofInfo",
    "pepperDerivationLabel",
    "pepperSaltInfo",
    "knockSaltSuffix",
    "knockDerivationInfo",
    "secretCheckLabel",
    "secretCheckAlphabet",
    "approvalKeySaltPrefix",
    "approvalKeySaltSuffix",
    "approvalSignatureLabel",
]

SERVER_LABEL_NAMES = [
    "serverIDDerivationLabel",
    "dilithiumDerivationSalt",
    "ed25519DerivationSalt",
    "pepperDerivationSalt",
    "mnemonicDerivationSalt",
]

# Cost parameters.  Every Argon2id run uses 4 lanes and version 0x13.
ARGON_LANES = 4
MNEMONIC_ARGON = dict(time_cost=8, memory_cost=262144, hash_len=64)   # 256 MiB
IDENTITY_ARGON = dict(time_cost=1, memory_cost=65536, hash_len=64)    # 64 MiB
PEPPER_ARGON = dict(time_cost=4, memory_cost=65536, hash_len=32)      # 64 MiB
PROOF_ITERATIONS = 600000
APPROVAL_KEY_ITERATIONS = 600000
BIP39_ITERATIONS = 2048
WORD_MIX = 0x9E3779B1


def progress(msg):
    print(msg, file=sys.stderr, flush=True)


def show(text):
    """A text for progress lines; decomposed texts are marked so NFC/NFD cases can be told apart."""
    return repr(text) + (" (NFD)" if unicodedata.normalize("NFC", text) != text else "")


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------
def load_labels(path, names):
    """Read `inline constexpr std::string_view NAME = "VALUE";` lines into a dict."""
    pattern = re.compile(r'^\s*inline\s+constexpr\s+std::string_view\s+(\w+)\s*=\s*"((?:[^"\\]|\\n)*)"\s*;')
    labels = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = pattern.match(line)
            if m:
                labels[m.group(1)] = m.group(2).replace("\\n", "\n")
    missing = [n for n in names if n not in labels]
    if missing:
        sys.exit(f"error: {path} lacks the labels: {', '.join(missing)}")
    return {n: labels[n] for n in names}


def load_wordlist(name, count):
    with open(os.path.join(WORDLIST_DIR, name), "rb") as f:
        words = f.read().decode("ascii").split()
    if len(words) != count:
        sys.exit(f"error: {name} holds {len(words)} words, expected {count}")
    return words


L = {**load_labels(LABELS_HEADER, LABEL_NAMES), **load_labels(SERVER_LABELS_HEADER, SERVER_LABEL_NAMES)}
FIRST_NAMES = load_wordlist("firstname.txt", 9000)
LAST_NAMES = load_wordlist("lastname.txt", 9000)
FP_WORDS = load_wordlist("fingerprint.txt", 2048)
BIP39 = Mnemonic("english")
assert FP_WORDS == BIP39.wordlist, "fingerprint.txt is not the BIP-39 English list"


# ---------------------------------------------------------------------------
# Primitives
# ---------------------------------------------------------------------------
def nfkd(text):
    return unicodedata.normalize("NFKD", text)


# The Unicode White_Space property (PropList.txt), written out here rather than taken from
# str.isspace(), which also answers True for U+001C..U+001F. U+FEFF (ZERO WIDTH NO-BREAK SPACE) is not
# white space.
WHITE_SPACE = [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
               0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
assert len(WHITE_SPACE) == 25 and 0xFEFF not in WHITE_SPACE
assert all(chr(c).isspace() for c in WHITE_SPACE)


def typed_secret(text):
    """A master secret as typed becomes this text at every face: NFKD, then without surrounding White_Space."""
    blanks = "".join(chr(c) for c in WHITE_SPACE)
    return nfkd(text).strip(blanks)


def typed_passphrase(text):
    """A passphrase as typed: NFKD, never trimmed."""
    return nfkd(text)


def utf8(text):
    return text.encode("utf-8")


def hkdf(algorithm, ikm, salt, info, length):
    """HKDF (RFC 5869); salt None means the all-zero salt of the hash's length."""
    return HKDF(algorithm=algorithm, length=length, salt=salt, info=info).derive(ikm)


def hkdf_sha256(ikm, salt, info, length):
    return hkdf(hashes.SHA256(), ikm, salt, info, length)


def hkdf_sha3_256(ikm, salt, info, length):
    return hkdf(hashes.SHA3_256(), ikm, salt, info, length)


def argon2id(password, salt, time_cost, memory_cost, hash_len):
    return argon2.low_level.hash_secret_raw(
        password, salt, time_cost=time_cost, memory_cost=memory_cost,
        parallelism=ARGON_LANES, hash_len=hash_len,
        type=argon2.low_level.Type.ID, version=19)


def self_check():
    """Pin the HKDF building block: RFC 5869 test cases 1 and 3 (SHA-256), and the
    SHA3-256 variant against a plain HMAC construction of the same RFC."""
    ikm = bytes([0x0B]) * 22
    okm = hkdf_sha256(ikm, bytes(range(13)), bytes(range(0xF0, 0xFA)), 42)
    assert okm.hex() == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c"
                         "5db02d56ecc4c5bf34007208d5b887185865")
    okm = hkdf_sha256(ikm, None, b"", 42)
    assert okm.hex() == ("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879e"
                         "c3454e5f3c738d2d9d201395faa4b61a96c8")
    prk = hmac.new(b"salt", ikm, hashlib.sha3_256).digest()
    t1 = hmac.new(prk, b"info\x01", hashlib.sha3_256).digest()
    t2 = hmac.new(prk, t1 + b"info\x02", hashlib.sha3_256).digest()
    assert hkdf_sha3_256(ikm, b"salt", b"info", 40) == (t1 + t2)[:40]


def shake256(data, length):
    return hashlib.shake_256(data).digest(length)


def be32(data, i):
    return int.from_bytes(data[4 * i:4 * i + 4], "big")


def fp_word(k):
    """Fingerprint word k: position k mod 2048 of the BIP-39 list."""
    return FP_WORDS[k % len(FP_WORDS)]


# ---------------------------------------------------------------------------
# Own-scheme mnemonics
# ---------------------------------------------------------------------------
def derivation_salt(secret, passphrase, word_count, stretch, context):
    # The salt text is label|secret|count|context|passphrase|stretch, with secret
    # and passphrase in NFKD and nothing escaped (a bar in the secret stays a bar).
    text = (f"{L['deterministicSaltLabel']}|{nfkd(secret)}|{word_count}|"
            f"{context}|{nfkd(passphrase)}|{stretch}")
    return hkdf_sha256(utf8(text), None, utf8(L["saltDerivationInfo"]), 32)


def stretch_entropy(data, iterations):
    current = bytes(data)
    for i in range(iterations):
        digest = hashlib.sha256(current + i.to_bytes(4, "big")).digest()
        current = digest[:min(len(current), 32)]
    return current


def expand_entropy(secret, passphrase, salt, word_count, stretch):
    password = utf8(nfkd(secret)) + utf8(nfkd(passphrase))
    key = argon2id(password, salt, **MNEMONIC_ARGON)
    if stretch > 0:
        key = stretch_entropy(key, stretch)
    # A word count of 0 asks HKDF for 0 bytes, which gives the empty string
    # (the Argon2id run still happens, as it does in the engine).
    return hkdf_sha256(key, salt, utf8(L["wordDerivationInfo"]), word_count * 4)


def words_from_entropy(data, word_count):
    if len(data) < word_count * 4:
        raise ValueError("insufficient entropy")
    words = []
    for i in range(word_count):
        mix = (i * WORD_MIX) & 0xFFFFFFFF
        words.append(FP_WORDS[(be32(data, i) ^ mix) % len(FP_WORDS)])
    return words


def mnemonic_with_context(secret, passphrase, word_count, stretch, context):
    salt = derivation_salt(secret, passphrase, word_count, stretch, context)
    data = expand_entropy(secret, passphrase, salt, word_count, stretch)
    return " ".join(words_from_entropy(data, word_count))


def base_identity_mnemonic(secret, passphrase):
    return mnemonic_with_context(secret, passphrase, 9, 0, L["baseIdentityContext"])


def identity_mnemonic(secret, passphrase, index):
    assert 1 <= index <= 999
    return mnemonic_with_context(secret, passphrase, 9, 0, f"{L['identityContextPrefix']}{index:03d}")


def wallet_mnemonic(secret, passphrase, word_count, stretch):
    return mnemonic_with_context(secret, passphrase, word_count, stretch, f"{L['walletContextPrefix']}001")


def mnemonic_from_entropy(entropy, word_count):
    if len(entropy) < 32:
        raise ValueError("entropy too short")
    return " ".join(words_from_entropy(shake256(entropy, word_count * 4), word_count))


# ---------------------------------------------------------------------------
# BIP-39
# ---------------------------------------------------------------------------
BIP39_ENTROPY_BYTES = {12: 16, 24: 32}


def bip39_encode(entropy):
    """Entropy, then SHA-256 checksum bits (len/4 bits), in 11-bit groups."""
    checksum_bits = len(entropy) * 8 // 32
    value = int.from_bytes(entropy, "big") << checksum_bits
    value |= hashlib.sha256(entropy).digest()[0] >> (8 - checksum_bits)
    total_bits = len(entropy) * 8 + checksum_bits
    words = [FP_WORDS[(value >> (total_bits - 11 * (i + 1))) & 0x7FF] for i in range(total_bits // 11)]
    return " ".join(words)


def bip39_entropy_from_secret(secret, passphrase, word_count):
    n = BIP39_ENTROPY_BYTES[word_count]
    out = hashlib.pbkdf2_hmac("sha512", utf8(nfkd(secret)), b"mnemonic" + utf8(nfkd(passphrase)),
                              BIP39_ITERATIONS, n + 1)
    entropy = out[:n]
    assert entropy == BIP39.to_seed(secret, passphrase)[:n]
    return entropy


def bip39_mnemonic(entropy):
    phrase = bip39_encode(entropy)
    assert phrase == BIP39.to_mnemonic(entropy)
    assert BIP39.check(phrase)
    return phrase


def bip39_entropy_route(entropy, word_count):
    n = BIP39_ENTROPY_BYTES[word_count]
    return shake256(entropy, n) if len(entropy) < n else entropy[:n]


# ---------------------------------------------------------------------------
# Identities
# ---------------------------------------------------------------------------
def identity_from_mnemonic(words, index):
    assert len(words) == 9
    h = hashlib.sha3_512(utf8(" ".join(words) + f"|{index}")).digest()
    p = [int.from_bytes(h[2 * j:2 * j + 2], "big") for j in range(10)]
    if index < 1000:
        first, last = FIRST_NAMES[p[0] % 9000], LAST_NAMES[p[1] % 9000]
        w = [fp_word(k) for k in p[2:7]]
        fingerprint = f"{w[0]}-{w[1]}"
        full_fp = "-".join(w)
        user_identity = f"{first.lower()}.{last.lower()}:{w[0]}-{w[1]}.duvo"
    else:
        a, b, c, d, e, f, g, k, l, m = (fp_word(x) for x in p)
        user_identity = f"{a}-{b}.{c}-{d}.duvo"
        first, last = f"{a}-{b}", f"{c}-{d}"
        fingerprint = f"{e}-{f}-{g}-{k}"
        full_fp = f"{e}-{f}-{g}-{k}-{l}-{m}"
    return dict(first_name=first, last_name=last, full_name=f"{first}.{last}",
                user_identity=user_identity, fingerprint=fingerprint, full_fp=full_fp)


_identity_keys = {}


def identity_key(secret, passphrase, salt):
    """Argon2id identity hardening; the password is the raw UTF-8 bytes, not normalised."""
    cache_key = (secret, passphrase, salt)
    if cache_key not in _identity_keys:
        _identity_keys[cache_key] = argon2id(utf8(secret) + utf8(passphrase), utf8(salt), **IDENTITY_ARGON)
    return _identity_keys[cache_key]


def identity_hash(secret, passphrase, salt, tag):
    key = identity_key(secret, passphrase, salt)
    return hashlib.sha3_512(key + utf8(passphrase) + utf8(tag)).digest()


def identity_fingerprint(secret, passphrase, index, version):
    salt = f"{L['identityFingerprintSaltPrefix']}{index:03d}-{version}"
    tag = f"{L['identityFingerprintTagPrefix']}{index}-{version}"
    h = identity_hash(secret, passphrase, salt, tag)
    return f"{fp_word(h[0])}-{fp_word(h[1])}"


def device_fingerprint(secret, passphrase, device_id, version):
    tag = f"{L['deviceFingerprintTagPrefix']}{device_id:07d}-{version}"
    h = identity_hash(secret, passphrase, tag, tag)
    return "-".join(fp_word(b) for b in h[:4])


def device_name(secret, passphrase, device_id, version):
    tag = f"{L['deviceNameTagPrefix']}{device_id:07d}-{version}"
    h = identity_hash(secret, passphrase, tag, tag)
    w = [fp_word(b) for b in h[:4]]
    return f"{w[0]}-{w[1]}.{w[2]}-{w[3]}.duvo"


def user_identity(secret, passphrase, index, version):
    assert 1 <= index <= 999
    tag = f"{L['userTagPrefix']}{index:03d}-{version}"
    h = identity_hash(secret, passphrase, tag, tag)
    first, last = FIRST_NAMES[h[0] % 9000], LAST_NAMES[h[1] % 9000]
    fingerprint = identity_fingerprint(secret, passphrase, index, version)
    return dict(first_name=first, last_name=last, fingerprint=fingerprint,
                user_identity=f"{first}.{last}:{fingerprint}.duvo")


def device_identity(secret, passphrase, device_id, version):
    assert 1000 <= device_id <= 9999999
    return dict(device_name=device_name(secret, passphrase, device_id, version),
                fingerprint=device_fingerprint(secret, passphrase, device_id, version))


def duvo_identity(secret, passphrase, index):
    ident = user_identity(secret, passphrase, index, 1)
    return dict(first_name=ident["first_name"], last_name=ident["last_name"],
                full_name=f"{ident['first_name']}.{ident['last_name']}",
                user_identity=ident["user_identity"],
                fingerprint="-".join(ident["fingerprint"].split("-")[:2]),
                full_fp=ident["fingerprint"])


def identity_fingerprint_hash(text):
    return hashlib.sha3_256(utf8(text)).digest()[:16].hex()


# ---------------------------------------------------------------------------
# Proofs
# ---------------------------------------------------------------------------
def purpose_proof(secret, passphrase, purpose):
    # Raw UTF-8 bytes, no normalisation: the pages compute the same proof.
    salt = utf8(L["proofSaltPrefix"] + purpose + L["proofSaltSuffix"])
    return hashlib.pbkdf2_hmac("sha256", utf8(secret) + utf8(passphrase), salt, PROOF_ITERATIONS, 32)


def proof_bytes(proof, tag, info):
    return hkdf_sha3_256(proof, utf8(tag), utf8(info), 32)


def proof_user(proof, index):
    b = proof_bytes(proof, f"{L['userTagPrefix']}{index:03d}-1", L["userNameProofInfo"])
    f = proof_bytes(proof, f"{L['identityFingerprintSaltPrefix']}{index:03d}-1", L["userFingerprintProofInfo"])
    return dict(first_name=FIRST_NAMES[b[0] % 9000], last_name=LAST_NAMES[b[1] % 9000],
                fingerprint=f"{fp_word(f[0])}-{fp_word(f[1])}")


def proof_device(proof, device_id):
    n = proof_bytes(proof, f"{L['deviceNameTagPrefix']}{device_id:07d}-1", L["deviceNameProofInfo"])
    f = proof_bytes(proof, f"{L['deviceFingerprintTagPrefix']}{device_id:07d}-1", L["deviceFingerprintProofInfo"])
    w = [fp_word(x) for x in n[:4]]
    return dict(device_name=f"{w[0]}-{w[1]}.{w[2]}-{w[3]}.duvo",
                fingerprint="-".join(fp_word(x) for x in f[:4]))


# ---------------------------------------------------------------------------
# Server keys
# ---------------------------------------------------------------------------
DILITHIUM5_PRIVATE_BYTES = 4864          # rho 32, K 32, tr 32, s1 7*96, s2 8*96, t0 8*416
DILITHIUM5_PRIVATE_PREFIX_BYTES = 96     # rho, K, tr: taken over unchanged
assert DILITHIUM5_PRIVATE_BYTES == 3 * 32 + 7 * 96 + 8 * 96 + 8 * 416

# (output name, salt label, length): each key material is its own HKDF-SHA3-256
# read with the proof as key material and the zero-filled device ID as info.
SERVER_MATERIALS = [
    ("dilithium_private", "dilithiumDerivationSalt", DILITHIUM5_PRIVATE_BYTES),
    ("ed25519_seed", "ed25519DerivationSalt", 32),
    ("pepper", "pepperDerivationSalt", 32),
    ("master_seed", "mnemonicDerivationSalt", 32),
]

# RFC 8032 section 7.1, TEST 1 to 3: secret key -> public key, as published.
RFC8032_ED25519 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
]


def ed25519_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def server_id(proof, device_id):
    # Decimal without leading zeros here, unlike the seven-digit info of the key materials.
    return hashlib.sha3_256(proof + utf8(L["serverIDDerivationLabel"]) + utf8(str(device_id))).digest()[:16].hex()


def server_keys(proof, device_id):
    assert len(proof) == 32 and 1000 <= device_id <= 9999999
    info = utf8(f"{device_id:07d}")
    m = {name: hkdf_sha3_256(proof, utf8(L[label]), info, n) for name, label, n in SERVER_MATERIALS}
    dev = proof_device(proof, device_id)
    seed = m["ed25519_seed"]
    public = ed25519_public(seed)
    return dict(server_id=server_id(proof, device_id),
                fingerprint=dev["fingerprint"], device_name=dev["device_name"],
                dilithium_private_sha3_256=hashlib.sha3_256(m["dilithium_private"]).hexdigest(),
                dilithium_private_prefix_hex=m["dilithium_private"][:DILITHIUM5_PRIVATE_PREFIX_BYTES].hex(),
                ed25519_public_hex=public.hex(), ed25519_private_hex=(seed + public).hex(),
                pepper_hex=m["pepper"].hex(), master_mnemonic=m["master_seed"].hex())


# ---------------------------------------------------------------------------
# Pepper and knock words
# ---------------------------------------------------------------------------
def pepper(secret, passphrase):
    s, p = nfkd(secret), nfkd(passphrase)
    # The pepper salt comes from the secret alone; the passphrase does not enter it.
    salt_text = f"{L['deterministicSaltLabel']}|{L['pepperDerivationLabel']}|{s}|32"
    salt = hkdf_sha256(utf8(salt_text), None, utf8(L["pepperSaltInfo"]), 16)
    return argon2id(utf8(s) + utf8(p), salt, **PEPPER_ARGON)


def knock_words_from_pepper(pep, context, count):
    assert len(pep) == 32 and count % 2 == 0 and 6 <= count <= 24
    data = hkdf_sha256(pep, utf8(context) + utf8(L["knockSaltSuffix"]), utf8(L["knockDerivationInfo"]), count * 4)
    # No position-dependent mixing here, unlike the mnemonic word mapping.
    return " ".join(FP_WORDS[be32(data, i) % len(FP_WORDS)] for i in range(count))


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------
PLAIN = "correct horse battery staple"
ACCENTED = "Ünïcödé pässwörd"
NFC = unicodedata.normalize("NFC", ACCENTED)
NFD = unicodedata.normalize("NFD", ACCENTED)
PIPE = "pipe|in|the|secret"
# Han, kana (ド decomposes under NFD), an emoji and full-width Latin letters
# (which only the compatibility decomposition of NFKD turns into ASCII).
CJK = "秘密の鍵🔑ｐａｓｓワード"
assert NFC != NFD and nfkd(NFC) == nfkd(NFD)
assert nfkd(CJK) != unicodedata.normalize("NFD", CJK)


def labels_of(*names):
    return {n: L[n] for n in names}


def gen_mnemonic():
    out = {"source": SOURCE_NOTE,
           "labels": labels_of("deterministicSaltLabel", "saltDerivationInfo", "wordDerivationInfo",
                               "baseIdentityContext", "identityContextPrefix", "walletContextPrefix")}

    rows = []
    for secret, passphrase in [(PLAIN, ""), (PLAIN, "TREZOR"), (NFC, ""), (NFD, ""), (CJK, "extra words")]:
        progress(f"  base mnemonic {show(secret)} / {show(passphrase)}")
        rows.append(dict(secret=secret, passphrase=passphrase,
                         mnemonic=base_identity_mnemonic(secret, passphrase)))
    assert rows[2]["mnemonic"] == rows[3]["mnemonic"], "NFKD must make NFC and NFD secrets equal"
    assert rows[0]["mnemonic"] != rows[1]["mnemonic"]
    out["base_identity_mnemonic"] = rows

    rows = []
    for index in (1, 999):
        progress(f"  identity mnemonic {index}")
        rows.append(dict(secret=PLAIN, passphrase="", index=index,
                         mnemonic=identity_mnemonic(PLAIN, "", index)))
    assert rows[0]["mnemonic"] != rows[1]["mnemonic"]
    out["identity_mnemonic"] = rows

    rows = []
    for secret, passphrase, count, stretch in [(PLAIN, "", 0, 0), (PIPE, "extra words", 9, 0),
                                               (PLAIN, "", 27, 0), (PLAIN, "", 99, 0), (PLAIN, "", 27, 3)]:
        progress(f"  wallet mnemonic {show(secret)} / {show(passphrase)} count {count} stretch {stretch}")
        m = wallet_mnemonic(secret, passphrase, count, stretch)
        assert len(m.split()) == count
        rows.append(dict(secret=secret, passphrase=passphrase, word_count=count, stretch=stretch, mnemonic=m))
    assert rows[0]["mnemonic"] == ""
    assert rows[2]["mnemonic"] != rows[4]["mnemonic"], "stretch must change the words"
    out["wallet_mnemonic"] = rows

    e64 = bytes(range(64))
    cases = [(bytes(32), 9), (e64, 9), (e64[:32], 9), (bytes(range(100, 132)), 27)]
    rows = [dict(entropy_hex=e.hex(), word_count=n, mnemonic=mnemonic_from_entropy(e, n)) for e, n in cases]
    assert rows[1]["mnemonic"] != rows[2]["mnemonic"], "64 bytes must differ from their first 32"
    out["mnemonic_from_entropy"] = rows

    one_at_1 = bytes([0, 0, 0, 0, 1, 2, 3, 4])
    cases = [(bytes(16), 4), (one_at_1, 2), (bytes(range(200, 240)), 10)]
    rows = [dict(entropy_hex=e.hex(), word_count=n, words=words_from_entropy(e, n)) for e, n in cases]
    assert rows[0]["words"] == ["abandon", "curtain", "hobby", "pen"]
    assert rows[1]["words"][1] == "find"
    out["words_from_entropy"] = rows
    return out


def gen_bip39():
    out = {"source": SOURCE_NOTE, "labels": {}}

    rows = []
    for secret, passphrase, count in [(PLAIN, "", 12), (PLAIN, "", 24), (PLAIN, "TREZOR", 12),
                                      (PLAIN, "TREZOR", 24), (NFC, "", 24), (NFD, "", 24)]:
        entropy = bip39_entropy_from_secret(secret, passphrase, count)
        rows.append(dict(secret=secret, passphrase=passphrase, word_count=count,
                         entropy_hex=entropy.hex(), mnemonic=bip39_mnemonic(entropy)))
    assert rows[4]["mnemonic"] == rows[5]["mnemonic"], "NFKD must make NFC and NFD secrets equal"
    out["bip39_mnemonic"] = rows

    rows = []
    e40 = bytes(range(1, 41))
    for entropy in (bytes(range(8)), bytes(16), bytes(32), bytes(range(16, 32)), bytes(range(32, 64)), e40):
        for count in (12, 24):
            used = bip39_entropy_route(entropy, count)
            rows.append(dict(entropy_hex=entropy.hex(), word_count=count, mnemonic=bip39_mnemonic(used)))
    by_case = {(r["entropy_hex"], r["word_count"]): r["mnemonic"] for r in rows}
    assert by_case[(bytes(16).hex(), 12)] == " ".join(["abandon"] * 11 + ["about"])
    assert by_case[(bytes(32).hex(), 24)] == " ".join(["abandon"] * 23 + ["art"])
    assert by_case[(e40.hex(), 24)] == bip39_mnemonic(e40[:32])
    out["bip39_from_entropy"] = rows
    return out


def gen_identity(base_mnemonic):
    out = {"source": SOURCE_NOTE,
           "labels": labels_of("userTagPrefix", "identityFingerprintSaltPrefix", "identityFingerprintTagPrefix",
                               "deviceNameTagPrefix", "deviceFingerprintTagPrefix")}

    words = base_mnemonic.split()
    rows = [dict(mnemonic=base_mnemonic, index=i, **identity_from_mnemonic(words, i))
            for i in (1, 999, 1000, 9999999)]
    assert rows[2]["user_identity"].count("-") == 2 and rows[1]["user_identity"].count(":") == 1
    out["identity_from_mnemonic"] = rows

    rows = []
    for secret, passphrase, index, version in [(PLAIN, "", 1, 1), (PLAIN, "", 1, 2), (PLAIN, "TREZOR", 999, 1),
                                               (NFC, "", 1, 1), (NFD, "", 1, 1), (CJK, "extra words", 999, 2)]:
        progress(f"  user identity {show(secret)} / {show(passphrase)} {index} v{version}")
        ident = user_identity(secret, passphrase, index, version)
        rows.append(dict(secret=secret, passphrase=passphrase, index=index, version=version,
                         first_name=ident["first_name"], last_name=ident["last_name"],
                         fingerprint=ident["fingerprint"], user_identity=ident["user_identity"]))
    assert rows[3]["user_identity"] != rows[4]["user_identity"], "raw bytes: NFC and NFD must differ"
    assert rows[0]["user_identity"] != rows[1]["user_identity"]
    out["user_identity"] = rows

    rows = []
    for secret, passphrase, device_id, version in [(PLAIN, "", 1000, 1), (PLAIN, "TREZOR", 9999999, 2),
                                                   (NFD, "", 1000, 1)]:
        progress(f"  device identity {show(secret)} / {show(passphrase)} {device_id} v{version}")
        rows.append(dict(secret=secret, passphrase=passphrase, device_id=device_id, version=version,
                         **device_identity(secret, passphrase, device_id, version)))
    out["device_identity"] = rows

    rows = []
    for secret, passphrase, index in [(PLAIN, "", 1), (CJK, "extra words", 999)]:
        rows.append(dict(secret=secret, passphrase=passphrase, index=index, **duvo_identity(secret, passphrase, index)))
    assert rows[0]["user_identity"] == out["user_identity"][0]["user_identity"]
    out["duvo_identity"] = rows

    texts = [out["user_identity"][0]["fingerprint"], out["device_identity"][0]["fingerprint"], "wörd-ünïcödé-🔑"]
    out["identity_fingerprint_hash"] = [dict(fingerprint=t, hash=identity_fingerprint_hash(t)) for t in texts]
    return out


def gen_proof():
    out = {"source": SOURCE_NOTE,
           "labels": labels_of("proofSaltPrefix", "proofSaltSuffix", "userNameProofInfo", "userFingerprintProofInfo",
                               "deviceNameProofInfo", "deviceFingerprintProofInfo", "userTagPrefix",
                               "identityFingerprintSaltPrefix", "deviceNameTagPrefix", "deviceFingerprintTagPrefix")}

    rows = []
    for secret, passphrase, purpose in [(PLAIN, "", "base"), (PLAIN, "", "wallet"), (PLAIN, "TREZOR", "base"),
                                        (NFC, "", "base"), (NFD, "", "base")]:
        progress(f"  purpose proof {show(secret)} / {show(passphrase)} {purpose}")
        rows.append(dict(secret=secret, passphrase=passphrase, purpose=purpose,
                         proof_hex=purpose_proof(secret, passphrase, purpose).hex()))
    assert rows[0]["proof_hex"] != rows[1]["proof_hex"]
    assert rows[3]["proof_hex"] != rows[4]["proof_hex"], "raw bytes: NFC and NFD must differ"
    out["purpose_proof"] = rows

    base_proofs = [bytes.fromhex(rows[0]["proof_hex"]), bytes.fromhex(rows[2]["proof_hex"])]
    out["base_mnemonic_from_proof"] = [dict(proof_hex=p.hex(), mnemonic=mnemonic_from_entropy(p, 9))
                                       for p in base_proofs]
    proof = base_proofs[0]
    out["proof_user"] = [dict(proof_hex=proof.hex(), index=i, **proof_user(proof, i)) for i in (1, 999)]
    out["proof_device"] = [dict(proof_hex=proof.hex(), device_id=d, **proof_device(proof, d))
                           for d in (1000, 9999999)]
    return out


def gen_pepper():
    out = {"source": SOURCE_NOTE,
           "labels": labels_of("deterministicSaltLabel", "pepperDerivationLabel", "pepperSaltInfo",
                               "knockSaltSuffix", "knockDerivationInfo")}

    rows = []
    for secret, passphrase in [(PLAIN, ""), (PLAIN, "TREZOR"), (NFC, ""), (NFD, ""), (CJK, "extra words")]:
        progress(f"  pepper {show(secret)} / {show(passphrase)}")
        rows.append(dict(secret=secret, passphrase=passphrase, pepper_hex=pepper(secret, passphrase).hex()))
    assert rows[2]["pepper_hex"] == rows[3]["pepper_hex"], "NFKD must make NFC and NFD secrets equal"
    assert rows[0]["pepper_hex"] != rows[1]["pepper_hex"]
    out["pepper"] = rows

    pep = bytes.fromhex(rows[0]["pepper_hex"])
    rows = []
    for context in ("Aaazure.Aangel", "wörd-ünïcödé"):
        words = knock_words_from_pepper(pep, context, 12)
        rows.append(dict(secret=PLAIN, passphrase="", context=context, count=12, words=words))
    assert rows[0]["words"] != rows[1]["words"]
    out["knock_words"] = rows

    out["knock_words_from_pepper"] = [
        dict(pepper_hex=pep.hex(), context=context, count=count, words=knock_words_from_pepper(pep, context, count))
        for context, count in [("Aaazure.Aangel", 6), ("Aaazure.Aangel", 24)]]
    return out


def gen_server(base_proof):
    out = {"source": SERVER_SOURCE_NOTE,
           "labels": labels_of(*SERVER_LABEL_NAMES, "deviceNameTagPrefix", "deviceFingerprintTagPrefix",
                               "deviceNameProofInfo", "deviceFingerprintProofInfo")}

    rows = [dict(proof_hex=p.hex(), device_id=d, **server_keys(p, d))
            for p, d in [(base_proof, 1000), (base_proof, 1001), (base_proof, 9999999), (bytes(range(32)), 1000)]]
    for key in ("server_id", "fingerprint", "device_name", "dilithium_private_sha3_256",
                "dilithium_private_prefix_hex", "ed25519_public_hex", "pepper_hex", "master_mnemonic"):
        assert rows[0][key] != rows[1][key], f"devices 1000 and 1001 must give different {key}"
    for r in rows:
        assert r["ed25519_private_hex"][64:] == r["ed25519_public_hex"]
        assert r["device_name"].endswith(".duvo") and len(r["server_id"]) == 32
    out["server_keys"] = rows

    rows = []
    for seed_hex, public_hex in RFC8032_ED25519:
        computed = ed25519_public(bytes.fromhex(seed_hex)).hex()
        assert computed == public_hex, f"RFC 8032 Ed25519 vector mismatch for {seed_hex}"
        rows.append(dict(seed_hex=seed_hex, public_hex=computed))
    out["ed25519_rfc8032"] = rows
    return out


def secret_check(secret, passphrase):
    d = hashlib.sha256(utf8(L["secretCheckLabel"]) + b"\x00" + utf8(secret) + b"\x00" + utf8(passphrase)).digest()
    v = (d[0] << 7) | (d[1] >> 1)
    a = L["secretCheckAlphabet"]
    return a[(v >> 10) & 31] + a[(v >> 5) & 31] + a[v & 31]


def gen_secret_check():
    out = {"source": SOURCE_NOTE, "labels": labels_of("secretCheckLabel", "secretCheckAlphabet")}
    assert len(L["secretCheckAlphabet"]) == 32 and len(set(L["secretCheckAlphabet"])) == 32
    inputs = [(PLAIN, ""), (PLAIN, "TREZOR"), ("correct horse battery stapIe", ""), ("correct horse battery staple ", ""),
              (PLAIN[:-1], PLAIN[-1]), (NFC, ""), (NFD, ""), (CJK, "extra words"), ("12345678", ""), ("a" * 200, "b")]
    # Each row is typed text; the check is of the text every face derives from.
    rows = [dict(secret=secret, passphrase=passphrase,
                 check=secret_check(typed_secret(secret), typed_passphrase(passphrase)))
            for secret, passphrase in inputs]
    # The separator keeps a letter moved from the secret to the passphrase from giving the same check
    # by construction (the bytes differ); the table shows these inputs apart. Typed forms of one text
    # (a trailing blank, NFC and NFD) show one check.
    texts = {(typed_secret(r["secret"]), typed_passphrase(r["passphrase"])) for r in rows}
    assert len({r["check"] for r in rows}) == len(texts), "pick inputs whose checks differ"
    assert rows[3]["check"] == rows[0]["check"] and rows[5]["check"] == rows[6]["check"]
    out["secret_check"] = rows
    return out


# Typed secrets that differ only in how they were typed, and what every face derives from them.
CAFE = "café au lait"
CROSS_FACE_INPUTS = [
    ("plain ASCII", PLAIN, ""),
    ("composed accent", unicodedata.normalize("NFC", CAFE), ""),
    ("decomposed accent", unicodedata.normalize("NFD", CAFE), ""),
    ("compatibility characters", "\ufb01ne ｆｕｌｌｗｉｄｔｈ secret", ""),
    ("blanks around", "\u00a0\u3000 padded secret \u0085", ""),
    ("byte order mark kept, em space trimmed", "\ufeffsecret with a mark\u2003", ""),
    ("emoji, passphrase with blanks", "🔑 emoji secret 🗝", " pa\u0308sswo\u0308rd "),
]


def gen_cross_face():
    out = {"source": SOURCE_NOTE,
           "labels": labels_of("secretCheckLabel", "secretCheckAlphabet", "proofSaltPrefix", "proofSaltSuffix"),
           "white_space": WHITE_SPACE}
    rows = []
    for name, secret, passphrase in CROSS_FACE_INPUTS:
        progress(f"  cross-face {name}")
        s, p = typed_secret(secret), typed_passphrase(passphrase)
        base = purpose_proof(s, p, "base")
        base_words = mnemonic_from_entropy(base, 9).split()
        rows.append(dict(
            name=name, secret=secret, passphrase=passphrase, canonical_secret=s, canonical_passphrase=p,
            check=secret_check(s, p),
            wallet_proof_hex=purpose_proof(s, p, "wallet").hex(),
            wallet_9=mnemonic_from_entropy(purpose_proof(s, p, "wallet"), 9),
            base_proof_hex=base.hex(),
            user_1=identity_from_mnemonic(base_words, 1)["user_identity"],
            api_user_1=duvo_identity(s, p, 1)["user_identity"],
            pepper_hex=pepper(s, p).hex()))
    by_name = {r["name"]: r for r in rows}
    for key in ("check", "wallet_9", "user_1", "api_user_1", "pepper_hex"):
        assert by_name["composed accent"][key] == by_name["decomposed accent"][key], key
    assert by_name["compatibility characters"]["canonical_secret"] == "fine fullwidth secret"
    assert by_name["blanks around"]["canonical_secret"] == "padded secret"
    assert by_name["byte order mark kept, em space trimmed"]["canonical_secret"] == "\ufeffsecret with a mark"
    assert by_name["emoji, passphrase with blanks"]["canonical_passphrase"].startswith(" ")
    # The words the command line gave for this secret before; the console now gives them too.
    assert by_name["composed accent"]["wallet_9"] == "execute silly pair worth veteran tail weird differ bubble"
    assert by_name["composed accent"]["user_1"] == "haeda.drunow:brass-random.duvo"
    out["cross_face"] = rows
    return out


# ---------------------------------------------------------------------------
# Approval keys
# ---------------------------------------------------------------------------
def approval_seed(secret, passphrase, user):
    """The Ed25519 seed of a user's approval key; secret and passphrase as every face derives from them."""
    salt = utf8(L["approvalKeySaltPrefix"] + user + L["approvalKeySaltSuffix"])
    return hashlib.pbkdf2_hmac("sha256", utf8(secret) + utf8(passphrase), salt, APPROVAL_KEY_ITERATIONS, 32)


def approval_message(code, user, server_addr, server_id):
    return utf8(L["approvalSignatureLabel"] + code + "\n" + user + "\n" + server_addr + "\n" + server_id)


def approval_signature(seed, code, user, server_addr, server_id):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(approval_message(code, user, server_addr, server_id))


# (name, typed secret, typed passphrase, user index)
APPROVAL_KEY_INPUTS = [
    ("plain ASCII, user 1", PLAIN, "", 1),
    ("plain ASCII with a passphrase, user 7", PLAIN, "TREZOR", 7),
    ("composed accent, user 1", unicodedata.normalize("NFC", CAFE), "", 1),
    ("decomposed accent, user 1", unicodedata.normalize("NFD", CAFE), "", 1),
    ("blanks around, user 999", "\u00a0\u3000 padded secret \u0085", "", 999),
    ("emoji, passphrase with blanks, user 2", "🔑 emoji secret 🗝", " pa\u0308sswo\u0308rd ", 2),
]


def gen_approval_key():
    out = {"source": SERVER_SOURCE_NOTE.replace("internal/orv42/core/labels.h and internal/orv42/core/server_labels.h",
                                                 "internal/orv42/core/labels.h"),
           "labels": labels_of("approvalKeySaltPrefix", "approvalKeySaltSuffix", "approvalSignatureLabel"),
           "iterations": APPROVAL_KEY_ITERATIONS}
    # RFC 8032 first: the signer below is the library's, checked against the published keys.
    for seed_hex, public_hex in RFC8032_ED25519:
        assert ed25519_public(bytes.fromhex(seed_hex)).hex() == public_hex
    keys = []
    for name, secret, passphrase, index in APPROVAL_KEY_INPUTS:
        progress(f"  approval key {name}")
        s, p = typed_secret(secret), typed_passphrase(passphrase)
        base = purpose_proof(s, p, "base")
        user = identity_from_mnemonic(mnemonic_from_entropy(base, 9).split(), index)["user_identity"]
        seed = approval_seed(s, p, user)
        keys.append(dict(name=name, secret=secret, passphrase=passphrase, index=index,
                         canonical_secret=s, canonical_passphrase=p, base_proof_hex=base.hex(), user=user,
                         seed_hex=seed.hex(), public_key_hex=ed25519_public(seed).hex()))
    by_name = {k["name"]: k for k in keys}
    assert by_name["composed accent, user 1"]["public_key_hex"] == by_name["decomposed accent, user 1"]["public_key_hex"]
    assert by_name["composed accent, user 1"]["user"] == "haeda.drunow:brass-random.duvo"
    assert len({k["public_key_hex"] for k in keys}) == len(keys) - 1
    out["approval_keys"] = keys

    first = keys[0]
    code = "a3f1" * 16
    cases = [
        ("login server with an ID", code, first["user"], "login.example.org:8443", "srv-01"),
        ("no server ID", code, first["user"], "10.0.0.7:9443", ""),
        ("another code", "0" * 63 + "1", first["user"], "login.example.org:8443", "srv-01"),
        ("non-ASCII user", code, keys[2]["user"] + "é", "[::1]:9443", "ünïcode-id"),
    ]
    signatures = []
    for name, c, user, addr, sid in cases:
        seed = bytes.fromhex(first["seed_hex"])
        sig = approval_signature(seed, c, user, addr, sid)
        Ed25519PrivateKey.from_private_bytes(seed).public_key().verify(sig, approval_message(c, user, addr, sid))
        signatures.append(dict(name=name, seed_hex=first["seed_hex"], public_key_hex=first["public_key_hex"],
                               code=c, user=user, server_addr=addr, server_id=sid,
                               message_hex=approval_message(c, user, addr, sid).hex(), signature_hex=sig.hex()))
    out["signatures"] = signatures
    return out


def generate():
    """All documents, file name -> JSON text."""
    docs = {}
    progress("mnemonic.json (256 MiB Argon2id per hardened case)")
    docs["mnemonic.json"] = gen_mnemonic()
    progress("bip39.json")
    docs["bip39.json"] = gen_bip39()
    progress("identity.json")
    docs["identity.json"] = gen_identity(docs["mnemonic.json"]["base_identity_mnemonic"][0]["mnemonic"])
    progress("proof.json")
    docs["proof.json"] = gen_proof()
    progress("pepper.json")
    docs["pepper.json"] = gen_pepper()
    progress("secret_check.json")
    docs["secret_check.json"] = gen_secret_check()
    progress("cross_face.json")
    docs["cross_face.json"] = gen_cross_face()
    progress("approval_key.json")
    docs["approval_key.json"] = gen_approval_key()
    progress("server.json")
    docs["server.json"] = gen_server(bytes.fromhex(docs["proof.json"]["purpose_proof"][0]["proof_hex"]))
    return {name: json.dumps(doc, indent=2, ensure_ascii=False) + "\n" for name, doc in docs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the files on disk instead of writing")
    args = parser.parse_args()

    started = time.monotonic()
    self_check()
    texts = generate()
    if args.check:
        differing = []
        for name, text in texts.items():
            path = os.path.join(OUT_DIR, name)
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    on_disk = f.read()
            except OSError:
                on_disk = None
            if on_disk != text:
                differing.append(name)
        if differing:
            for name in differing:
                print(f"differs: tests/data/vectors/{name}", file=sys.stderr)
            return 1
        progress(f"all vectors up to date ({time.monotonic() - started:.1f} s)")
        return 0

    os.makedirs(OUT_DIR, exist_ok=True)
    for name, text in texts.items():
        with open(os.path.join(OUT_DIR, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        progress(f"wrote tests/data/vectors/{name}")
    progress(f"done ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
