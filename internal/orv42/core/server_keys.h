// Server key material derived from a registration proof and a device ID: server ID, device name
// and fingerprint, Dilithium5 and Ed25519 key pairs, a pepper and a master seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/json.h"

namespace orv42::core {

// The key bundle of a server. The derivation fills every field; the set-up poll's notification
// carries only the public parts (private keys, pepper and master mnemonic stay empty).
struct ServerSetupResult {
  bool Success = false;
  std::string ServerID;
  std::string Fingerprint;
  std::string DeviceName;  // omitted from JSON when empty
  std::vector<std::uint8_t> DilithiumPublic;
  std::vector<std::uint8_t> Ed25519Public;
  std::vector<std::uint8_t> DilithiumPrivate;
  std::vector<std::uint8_t> Ed25519Private;
  std::vector<std::uint8_t> Pepper;
  std::string MasterMnemonic;  // the 32-byte master seed as 64 hex characters
  std::string Error;           // omitted from JSON when empty

  // JSON in field order: byte strings as padded Base64, empty ones as null.
  std::string ToJSON() const;
  // Overwrites the private key material, the pepper and the master seed.
  void WipeSecrets();
};


// First 16 bytes of SHA3-256(proof || serverIDDerivationLabel || device ID in decimal), as hex.
std::string deriveServerIDFromProof(crypto::Bytes proof, std::int64_t deviceID);

// Every key material from HKDF-SHA3-256(proof, label salt, device ID as "%07d"). The proof must be
// 32 bytes; nothing is derived or logged otherwise. Logs the device's public names only.
support::Result<ServerSetupResult> deriveServerKeysFromProof(crypto::Bytes proof, std::string_view serverID,
                                                             std::int64_t deviceID);

// A server registered by its proof: its identity (server ID, device name and fingerprint, public
// keys, created now) and its whole key bundle, the counterpart of DeriveServerIdentity for the
// secret. The proof must be 32 bytes. Logs the derived public names.
struct ServerIdentityFromProof {
  Identity identity;
  ServerSetupResult keys;
};
support::Result<ServerIdentityFromProof> DeriveServerIdentityFromProof(crypto::Bytes proof, std::int64_t deviceID,
                                                                       std::int64_t version);

}  // namespace orv42::core
