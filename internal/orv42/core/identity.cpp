// Deterministic identities: names, word fingerprints, device names and ".duvo" addresses, from a
// 9-word base mnemonic or from the secret hardened with Argon2id.
#include "internal/orv42/core/identity.h"

#include <chrono>
#include <cstdio>

#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::core {

using crypto::SecureBytes;
using support::Fail;
using support::Result;

namespace {

// Derives names, fingerprints and addresses by hashing the inputs and using the digest to pick
// entries from word lists. There are two routes: nine mnemonic words plus an index go through a
// single SHA3-512, while a secret and passphrase go through hardenedHash with a tag built from
// purpose, index and version. Server identities are built on the device identity, and the
// secret-based DUVO form on the user identity. Apart from the creation time, the results depend
// only on the arguments and the word lists, so a change to a tag, a list or the digest positions
// changes the identities people already have.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The format must take exactly one long long. A 64-bit number needs at most 20 characters, so the
// buffer also covers the padded forms.
std::string formatted(const char* fmt, std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(v));
  return buf;
}

// Index 7 and version 1 with "%03lld" give the prefix followed by "007-1". The width is a minimum,
// so a longer index is written in full.
std::string tag(std::string_view prefix, const char* indexFormat, std::int64_t index, std::int64_t version) {
  return std::string(prefix) + formatted(indexFormat, index) + "-" + std::to_string(version);
}

// SHA3-512(Argon2id(secret || passphrase, salt) || passphrase || hashTag), with the identity parameters.
Result<crypto::Sha3_512Digest> hardenedHash(std::string_view secret, std::string_view passphrase, std::string_view salt,
                                            std::string_view hashTag) {
  std::string password;
  // Reserving the full size first keeps the appends from reallocating, which would leave a copy of
  // the secret in freed memory.
  password.reserve(secret.size() + passphrase.size());
  password.append(secret).append(passphrase);
  Result<SecureBytes> key = crypto::Argon2id(crypto::AsBytes(password), crypto::AsBytes(salt), kIdentityArgon2);
  // Wiped before the result is tested, so the failure path clears it as well.
  crypto::WipeString(password);
  if (!key) return std::unexpected(std::move(key).error());
  SecureBytes input(key->begin(), key->end());
  // The passphrase goes in a second time because the password above has no separator: "ab" + "c"
  // and "a" + "bc" give the same Argon2id input, but here "c" and "bc" make the final hashes
  // differ.
  input.insert(input.end(), passphrase.begin(), passphrase.end());
  input.insert(input.end(), hashTag.begin(), hashTag.end());
  return crypto::Sha3_512(input);
}

// The list must not be empty, or the remainder divides by zero. Callers get it from
// fingerprintList, which refuses an empty one.
const std::string& fingerprintWord(const std::vector<std::string>& list, unsigned k) { return list[k % list.size()]; }

// The pointer refers to the shared list; the caller does not own it.
Result<const std::vector<std::string>*> fingerprintList() {
  const std::vector<std::string>& list = wordlists::FingerprintWords();
  if (list.empty()) return Fail("wordlist not loaded");
  return &list;
}

// j counts byte pairs, not bytes: j = 2 reads h[4] and h[5], and the bytes 0x12 and 0x34 give
// 4660.
std::uint16_t be16(const crypto::Sha3_512Digest& h, std::size_t j) {
  return static_cast<std::uint16_t>((h[2 * j] << 8) | h[2 * j + 1]);
}

}  // namespace

std::string userTag(std::int64_t index, std::int64_t version) { return tag(userTagPrefix, "%03lld", index, version); }
// The salt pads the index and the matching tag does not: index 7, version 1 ends in "007-1" here
// and in "7-1" there. Both texts are hashed, so the difference has to stay.
std::string identityFingerprintSalt(std::int64_t index, std::int64_t version) {
  return tag(identityFingerprintSaltPrefix, "%03lld", index, version);
}
std::string identityFingerprintTag(std::int64_t index, std::int64_t version) {
  return tag(identityFingerprintTagPrefix, "%lld", index, version);
}
// Seven digits fit the largest device ID that DeriveDeviceIdentity accepts; 1000 is written as
// "0001000".
std::string deviceNameTag(std::int64_t deviceID, std::int64_t version) {
  return tag(deviceNameTagPrefix, "%07lld", deviceID, version);
}
std::string deviceFingerprintTag(std::int64_t deviceID, std::int64_t version) {
  return tag(deviceFingerprintTagPrefix, "%07lld", deviceID, version);
}

std::string Identity::ToJSON() const {
  support::JSONObjectWriter w;
  w.String("type", Type).Int("index", Index);
  // Zero stands for no device, which cannot clash with a real one because accepted device IDs
  // start at 1000.
  if (DeviceID != 0) w.Int("device_id", DeviceID);
  if (!DeviceName.empty()) w.String("device_name", DeviceName);
  w.String("fingerprint", Fingerprint).Int("version", Version);
  if (!FirstName.empty()) w.String("first_name", FirstName);
  if (!LastName.empty()) w.String("last_name", LastName);
  if (!UserIdentity.empty()) w.String("user_identity", UserIdentity);
  if (!ServerID.empty()) w.String("server_id", ServerID);
  if (!DilithiumPublicKey.empty()) w.Bytes("dilithium_public", DilithiumPublicKey);
  if (!Ed25519PublicKey.empty()) w.Bytes("ed25519_public", Ed25519PublicKey);
  w.Int("created_at", CreatedAt);
  return w.Finish();
}

// Unlike Identity::ToJSON, this writes all members, empty ones included.
std::string DUVOIdentity::ToJSON() const {
  support::JSONObjectWriter w;
  w.Int("identity_index", IdentityIndex)
      .String("first_name", FirstName)
      .String("last_name", LastName)
      .String("full_name", FullName)
      .String("user_identity", UserIdentity)
      .String("fingerprint", Fingerprint)
      .String("full_fp", FullFP)
      .String("mode", Mode)
      .Int("created_at", CreatedAt);
  return w.Finish();
}

Result<DUVOIdentity> DeriveIdentityFromMnemonic(const std::vector<std::string>& words, std::int64_t index,
                                                support::GenerationMode mode) {
  if (words.size() != 9) return Fail("identity mnemonic must be exactly 9 words", support::ErrorKind::InvalidInput);
  const std::vector<std::string>& first = wordlists::FirstNames();
  const std::vector<std::string>& last = wordlists::LastNames();
  TRY_ASSIGN(const std::vector<std::string>* fp, fingerprintList());
  if (first.empty() || last.empty()) return Fail("wordlist not loaded");
  // The index is part of the hashed text, so the same nine words give a separate digest for each
  // index.
  std::string text = JoinWords(words) + "|" + std::to_string(index);
  const crypto::Sha3_512Digest h = crypto::Sha3_512(text);
  crypto::WipeString(text);

  DUVOIdentity id;
  id.IdentityIndex = index;
  // The number alone decides the form. There is no lower bound here, so zero and negative indexes
  // also get the user form.
  if (index < 1000) {
    id.FirstName = first[be16(h, 0) % first.size()];
    id.LastName = last[be16(h, 1) % last.size()];
    const std::string& w2 = fingerprintWord(*fp, be16(h, 2));
    const std::string& w3 = fingerprintWord(*fp, be16(h, 3));
    id.Fingerprint = w2 + "-" + w3;
    // The full form extends the short one: digest pairs 2 and 3 make the fingerprint, and pairs 4
    // to 6 add three more words.
    id.FullFP = id.Fingerprint + "-" + fingerprintWord(*fp, be16(h, 4)) + "-" + fingerprintWord(*fp, be16(h, 5)) + "-" +
                fingerprintWord(*fp, be16(h, 6));
    // Only the address has the names in lower case; FirstName, LastName and FullName keep the
    // spelling of the lists.
    id.UserIdentity = crypto::ToLower(id.FirstName) + "." + crypto::ToLower(id.LastName) + ":" + w2 + "-" + w3 + ".duvo";
  } else {
    // Pairs 0 to 3 make the address, 4 to 7 the fingerprint, and 8 and 9 complete the full form.
    // The first and last name fields carry the two halves of the address.
    const std::string& a = fingerprintWord(*fp, be16(h, 0));
    const std::string& b = fingerprintWord(*fp, be16(h, 1));
    const std::string& c = fingerprintWord(*fp, be16(h, 2));
    const std::string& d = fingerprintWord(*fp, be16(h, 3));
    id.UserIdentity = a + "-" + b + "." + c + "-" + d + ".duvo";
    id.FirstName = a + "-" + b;
    id.LastName = c + "-" + d;
    id.Fingerprint = fingerprintWord(*fp, be16(h, 4)) + "-" + fingerprintWord(*fp, be16(h, 5)) + "-" +
                     fingerprintWord(*fp, be16(h, 6)) + "-" + fingerprintWord(*fp, be16(h, 7));
    id.FullFP = id.Fingerprint + "-" + fingerprintWord(*fp, be16(h, 8)) + "-" + fingerprintWord(*fp, be16(h, 9));
  }
  // For a device this equals the address without its ".duvo" ending.
  id.FullName = id.FirstName + "." + id.LastName;
  id.Mode = support::ModeName(mode);
  id.CreatedAt = nowSeconds();
  return id;
}

Result<std::string> DeriveIdentityFingerprint(std::string_view secret, std::string_view passphrase, std::int64_t index,
                                              std::int64_t version) {
  // The list is checked before hardening, so a missing list fails without the cost of an Argon2id
  // run.
  TRY_ASSIGN(const std::vector<std::string>* fp, fingerprintList());
  TRY_ASSIGN(crypto::Sha3_512Digest h, hardenedHash(secret, passphrase, identityFingerprintSalt(index, version),
                                                    identityFingerprintTag(index, version)));
  return fingerprintWord(*fp, h[0]) + "-" + fingerprintWord(*fp, h[1]);
}

Result<std::string> DeriveDeviceFingerprint(std::string_view secret, std::string_view passphrase, std::int64_t deviceID,
                                            std::int64_t version) {
  TRY_ASSIGN(const std::vector<std::string>* fp, fingerprintList());
  const std::string t = deviceFingerprintTag(deviceID, version);
  // One text serves as both the Argon2id salt and the final hash tag, so the device ID and version
  // enter at both stages.
  TRY_ASSIGN(crypto::Sha3_512Digest h, hardenedHash(secret, passphrase, t, t));
  return fingerprintWord(*fp, h[0]) + "-" + fingerprintWord(*fp, h[1]) + "-" + fingerprintWord(*fp, h[2]) + "-" +
         fingerprintWord(*fp, h[3]);
}

Result<std::string> DeriveDeviceName(std::string_view secret, std::string_view passphrase, std::int64_t deviceID,
                                     std::int64_t version) {
  TRY_ASSIGN(const std::vector<std::string>* fp, fingerprintList());
  const std::string t = deviceNameTag(deviceID, version);
  // Same steps as for the device fingerprint but under the device name tag. The four picked words
  // are laid out as an address.
  TRY_ASSIGN(crypto::Sha3_512Digest h, hardenedHash(secret, passphrase, t, t));
  return fingerprintWord(*fp, h[0]) + "-" + fingerprintWord(*fp, h[1]) + "." + fingerprintWord(*fp, h[2]) + "-" +
         fingerprintWord(*fp, h[3]) + ".duvo";
}

Result<Identity> DeriveUserIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index,
                                    std::int64_t version) {
  // The upper limit keeps user numbers below the device IDs, which start at 1000, and within the
  // three digits of the tag.
  if (index < 1 || index > 999) {
    return Fail("invalid user index: " + std::to_string(index) + " (must be 1-999)", support::ErrorKind::InvalidInput);
  }
  TRY(ValidateSecret(secret));
  const std::vector<std::string>& first = wordlists::FirstNames();
  const std::vector<std::string>& last = wordlists::LastNames();
  if (first.empty() || last.empty()) return Fail("wordlist not loaded");
  const std::string t = userTag(index, version);
  TRY_ASSIGN(crypto::Sha3_512Digest h, hardenedHash(secret, passphrase, t, t));
  Identity id;
  id.Type = "user";
  id.Index = index;
  id.Version = version;
  id.FirstName = first[h[0] % first.size()];
  id.LastName = last[h[1] % last.size()];
  // The fingerprint does not reuse h: it runs the hardening again with its own salt and tag, so a
  // user identity costs two Argon2id runs.
  TRY_ASSIGN(id.Fingerprint, DeriveIdentityFingerprint(secret, passphrase, index, version));
  // The names keep their list spelling in this address, whereas the mnemonic route writes them in
  // lower case.
  id.UserIdentity = id.FirstName + "." + id.LastName + ":" + id.Fingerprint + ".duvo";
  id.CreatedAt = nowSeconds();
  return id;
}

Result<Identity> DeriveDeviceIdentity(std::string_view secret, std::string_view passphrase, std::int64_t deviceID,
                                      std::int64_t version) {
  if (deviceID < 1000 || deviceID > 9999999) {
    return Fail("invalid device ID: " + std::to_string(deviceID) + " (must be 1000-9999999)",
                support::ErrorKind::InvalidInput);
  }
  TRY(ValidateSecret(secret));
  Identity id;
  id.Type = "device";
  // Index and DeviceID hold the same number for a device. IdentityFileName reads Index first.
  id.Index = deviceID;
  id.DeviceID = deviceID;
  id.Version = version;
  TRY_ASSIGN(id.DeviceName, DeriveDeviceName(secret, passphrase, deviceID, version));
  TRY_ASSIGN(id.Fingerprint, DeriveDeviceFingerprint(secret, passphrase, deviceID, version));
  id.CreatedAt = nowSeconds();
  return id;
}

Result<Identity> DeriveServerIdentity(std::string_view secret, std::string_view passphrase, std::string_view serverID,
                                      std::int64_t deviceID, std::int64_t version) {
  if (deviceID < 1000 || deviceID > 9999999) {
    return Fail("invalid device ID: " + std::to_string(deviceID) + " (must be 1000-9999999)",
                support::ErrorKind::InvalidInput);
  }
  TRY(ValidateSecret(secret));
  // Tested after the device ID and the secret, so those errors are reported first when several
  // inputs are bad.
  if (serverID.empty()) return Fail("server ID cannot be empty", support::ErrorKind::InvalidInput);
  // The server ID takes no part in the derivation. Two servers with the same device ID, secret,
  // passphrase and version share the device name and fingerprint and differ only in ServerID.
  TRY_ASSIGN(Identity device, DeriveDeviceIdentity(secret, passphrase, deviceID, version));
  Identity id;
  id.Type = "server";
  id.Index = deviceID;
  id.DeviceID = deviceID;
  id.DeviceName = device.DeviceName;
  id.Fingerprint = device.Fingerprint;
  id.Version = version;
  id.ServerID = std::string(serverID);
  id.CreatedAt = nowSeconds();
  return id;
}

Result<DUVOIdentity> DeriveDUVOIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index,
                                        support::GenerationMode mode) {
  TRY_ASSIGN(Identity user, DeriveUserIdentity(secret, passphrase, index, 1));
  DUVOIdentity id;
  id.IdentityIndex = user.Index;
  id.FirstName = user.FirstName;
  id.LastName = user.LastName;
  id.FullName = user.FirstName + "." + user.LastName;
  id.UserIdentity = user.UserIdentity;
  // The fingerprint holds two words; the short and the full form are the same here.
  std::size_t second = user.Fingerprint.find('-');
  // For "oak-elm" the first hyphen is at 3 and no second one follows, so third is npos and substr
  // returns the whole text.
  std::size_t third = second == std::string::npos ? std::string::npos : user.Fingerprint.find('-', second + 1);
  id.Fingerprint = user.Fingerprint.substr(0, third);
  id.FullFP = user.Fingerprint;
  id.Mode = support::ModeName(mode);
  // Copied from the user identity instead of reading the clock again, so both carry the same time.
  id.CreatedAt = user.CreatedAt;
  return id;
}

// The text is hashed exactly as given, so a change of letter case or of a hyphen gives another
// hash.
std::string GetIdentityFingerprintHash(std::string_view fingerprint) {
  const std::array<std::uint8_t, 32> h = crypto::Sha3_256(crypto::AsBytes(fingerprint));
  return support::HexEncode(std::span(h.data(), 16));
}

}  // namespace orv42::core
