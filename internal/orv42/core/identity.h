// Deterministic identities: names, word fingerprints, device names and ".duvo" addresses, from a
// 9-word base mnemonic or from the secret hardened with Argon2id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/generation_mode.h"

namespace orv42::core {

using IdentityType = std::string;  // "user", "device" or "server"

struct Identity {
  IdentityType Type;
  std::int64_t Index = 0;
  std::int64_t DeviceID = 0;
  std::string DeviceName;
  std::string Fingerprint;
  std::int64_t Version = 0;
  std::string FirstName;
  std::string LastName;
  std::string UserIdentity;
  std::string ServerID;
  std::vector<std::uint8_t> DilithiumPublicKey;
  std::vector<std::uint8_t> Ed25519PublicKey;
  std::int64_t CreatedAt = 0;  // seconds since 1970-01-01 UTC

  // JSON object in field order; empty optional members are left out.
  std::string ToJSON() const;
};

struct DUVOIdentity {
  std::int64_t IdentityIndex = 0;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string UserIdentity;
  std::string Fingerprint;
  std::string FullFP;
  std::string Mode;  // ModeName of the mode the identity was derived under
  std::int64_t CreatedAt = 0;

  std::string ToJSON() const;
};

// Memory-hard parameters of every secret-based identity derivation.
inline constexpr crypto::Argon2Params kIdentityArgon2{.passes = 1, .memoryKiB = 65536, .lanes = 4, .outLen = 64};

// Names and fingerprints from 9 words: index < 1000 gives a user, anything else a device. The mode
// only fills the Mode field; the names do not depend on it.
support::Result<DUVOIdentity> DeriveIdentityFromMnemonic(const std::vector<std::string>& words, std::int64_t index,
                                                         support::GenerationMode mode = support::GenerationMode::Orv42);

support::Result<Identity> DeriveUserIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index,
                                             std::int64_t version);
support::Result<Identity> DeriveDeviceIdentity(std::string_view secret, std::string_view passphrase,
                                               std::int64_t deviceID, std::int64_t version);
support::Result<Identity> DeriveServerIdentity(std::string_view secret, std::string_view passphrase,
                                               std::string_view serverID, std::int64_t deviceID, std::int64_t version);
// The user identity of the index (version 1) in the DUVO form; the mode only fills the Mode field.
support::Result<DUVOIdentity> DeriveDUVOIdentity(std::string_view secret, std::string_view passphrase,
                                                 std::int64_t index,
                                                 support::GenerationMode mode = support::GenerationMode::Orv42);

// Two words. Fails only when hardening fails or the word list is not loaded.
support::Result<std::string> DeriveIdentityFingerprint(std::string_view secret, std::string_view passphrase,
                                                       std::int64_t index, std::int64_t version);
// Four words joined by hyphens.
support::Result<std::string> DeriveDeviceFingerprint(std::string_view secret, std::string_view passphrase,
                                                     std::int64_t deviceID, std::int64_t version);
// "w1-w2.w3-w4.duvo".
support::Result<std::string> DeriveDeviceName(std::string_view secret, std::string_view passphrase,
                                              std::int64_t deviceID, std::int64_t version);

// The first 16 bytes of SHA3-256 of the fingerprint text, as 32 hex characters.
std::string GetIdentityFingerprintHash(std::string_view fingerprint);

// Tag texts: prefix + index ("%03d", "%d" or "%07d") + "-" + version.
std::string userTag(std::int64_t index, std::int64_t version);
std::string identityFingerprintSalt(std::int64_t index, std::int64_t version);
std::string identityFingerprintTag(std::int64_t index, std::int64_t version);
std::string deviceNameTag(std::int64_t deviceID, std::int64_t version);
std::string deviceFingerprintTag(std::int64_t deviceID, std::int64_t version);

}  // namespace orv42::core
