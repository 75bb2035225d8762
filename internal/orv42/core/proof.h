// Identity parts derived from a 32-byte proof with HKDF over SHA3-256 (no Argon2id: the proof is
// already the slow, salted step).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "internal/orv42/crypto/kdf.h"

namespace orv42::core {

// First and last name; "Error", "User" when the derivation or the lists fail.
std::pair<std::string, std::string> DeriveUserNameFromProof(crypto::Bytes proof, std::int64_t index);
// Two words; "error" or "wordlist-not-loaded" on failure.
std::string DeriveUserFingerprintFromProof(crypto::Bytes proof, std::int64_t index);
// "w1-w2.w3-w4.duvo"; "error.duvo" or "wordlist-not-loaded.duvo" on failure.
std::string DeriveDeviceNameFromProof(crypto::Bytes proof, std::int64_t deviceID);
// Four words joined by hyphens; "error-deriving-fingerprint" or "wordlist-not-loaded" on failure.
std::string DeriveDeviceFingerprintFromProof(crypto::Bytes proof, std::int64_t deviceID);

}  // namespace orv42::core
