// Identity parts derived from a 32-byte proof with HKDF over SHA3-256 (no Argon2id: the proof is
// already the slow, salted step).
#include "internal/orv42/core/proof.h"

#include <optional>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/labels.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::core {

namespace {

// Turns a proof and a number into readable names: expand makes 32 pseudorandom bytes, and word
// spends one byte per word to pick from a list. The salt is built from the user index or device ID
// and the info is chosen per kind of name, so one proof serves several results. Nothing random or
// stored in between takes part, so the same inputs give the same words as long as the lists keep
// their content and order.
std::optional<crypto::SecureBytes> expand(crypto::Bytes proof, const std::string& salt, std::string_view info) {
  support::Result<crypto::SecureBytes> b =
      crypto::HKDF(crypto::Digest::Sha3_256, proof, crypto::AsBytes(salt), crypto::AsBytes(info), 32);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The list must not be empty, as the remainder would then divide by zero; the callers test that
// first. With 150 words, byte 200 picks entry 50.
const std::string& word(const std::vector<std::string>& list, std::uint8_t k) { return list[k % list.size()]; }

}  // namespace

std::pair<std::string, std::string> DeriveUserNameFromProof(crypto::Bytes proof, std::int64_t index) {
  const std::vector<std::string>& first = wordlists::FirstNames();
  const std::vector<std::string>& last = wordlists::LastNames();
  std::optional<crypto::SecureBytes> b = expand(proof, userTag(index, 1), userNameProofInfo);
  if (!b || first.empty() || last.empty()) return {"Error", "User"};
  return {word(first, (*b)[0]), word(last, (*b)[1])};
}

std::string DeriveUserFingerprintFromProof(crypto::Bytes proof, std::int64_t index) {
  std::optional<crypto::SecureBytes> b = expand(proof, identityFingerprintSalt(index, 1), userFingerprintProofInfo);
  if (!b) return "error";
  const std::vector<std::string>& fp = wordlists::FingerprintWords();
  if (fp.empty()) return "wordlist-not-loaded";
  return word(fp, (*b)[0]) + "-" + word(fp, (*b)[1]);
}

std::string DeriveDeviceNameFromProof(crypto::Bytes proof, std::int64_t deviceID) {
  std::optional<crypto::SecureBytes> b = expand(proof, deviceNameTag(deviceID, 1), deviceNameProofInfo);
  if (!b) return "error.duvo";
  const std::vector<std::string>& fp = wordlists::FingerprintWords();
  if (fp.empty()) return "wordlist-not-loaded.duvo";
  // Bytes 0 to 3 choose the four words independently, so a word may repeat. Using the bytes in
  // another order would rename existing devices.
  return word(fp, (*b)[0]) + "-" + word(fp, (*b)[1]) + "." + word(fp, (*b)[2]) + "-" + word(fp, (*b)[3]) + ".duvo";
}

std::string DeriveDeviceFingerprintFromProof(crypto::Bytes proof, std::int64_t deviceID) {
  std::optional<crypto::SecureBytes> b = expand(proof, deviceFingerprintTag(deviceID, 1), deviceFingerprintProofInfo);
  if (!b) return "error-deriving-fingerprint";
  const std::vector<std::string>& fp = wordlists::FingerprintWords();
  if (fp.empty()) return "wordlist-not-loaded";
  return word(fp, (*b)[0]) + "-" + word(fp, (*b)[1]) + "-" + word(fp, (*b)[2]) + "-" + word(fp, (*b)[3]);
}

}  // namespace orv42::core
