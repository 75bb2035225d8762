// Server key material derived from a registration proof and a device ID: server ID, device name
// and fingerprint, Dilithium5 and Ed25519 key pairs, a pepper and a master seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/records.h"

namespace orv42::web {

// First 16 bytes of SHA3-256(proof || serverIDDerivationLabel || device ID in decimal), as hex.
std::string deriveServerIDFromProof(crypto::Bytes proof, std::int64_t deviceID);

// Every key material from HKDF-SHA3-256(proof, label salt, device ID as "%07d"). The proof must be
// 32 bytes; nothing is derived or logged otherwise. Logs the device's public names only.
support::Result<ServerSetupResult> deriveServerKeysFromProof(crypto::Bytes proof, std::string_view serverID,
                                                             std::int64_t deviceID);

}  // namespace orv42::web
