// The purpose proof of the command line, computed exactly as the console page computes it.
#pragma once

#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"

namespace orv42::cli {

inline constexpr unsigned kPurposeProofIterations = 600000;

// PBKDF2-HMAC-SHA256(secret || passphrase, proofSaltPrefix + purpose + proofSaltSuffix, 600000, 32)
// as 64 lower-case hex characters. The secret and passphrase are used as typed (no normalisation).
support::Result<std::string> deriveProofCLI(std::string_view secret, std::string_view passphrase,
                                            std::string_view purpose);

// The 9-word base mnemonic from a proof's hex text.
support::Result<std::string> getBaseMnemonicFromProof(std::string_view proofHex);

}  // namespace orv42::cli
