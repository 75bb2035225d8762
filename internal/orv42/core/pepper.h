// The pepper (a 32-byte Argon2id value from the secret) and the knock words derived from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"

namespace orv42::core {

inline constexpr crypto::Argon2Params kPepperArgon2{.passes = 4, .memoryKiB = 65536, .lanes = 4, .outLen = 32};

// 32 bytes; the buffer wipes itself when released.
support::Result<crypto::SecureBytes> DerivePepper(std::string_view secret, std::string_view passphrase);
// 16 bytes from the (normalised) secret alone; the passphrase does not enter the salt.
support::Result<crypto::SecureBytes> derivePepperSalt(std::string_view secret, std::string_view passphrase);
// Knock words of an even count from 6 to 24 for a context, through the pepper.
support::Result<std::vector<std::string>> DeriveKnockWords(std::string_view secret, std::string_view passphrase,
                                                           std::string_view context, std::int64_t count);
support::Result<std::vector<std::string>> DeriveKnockWordsFromPepper(crypto::Bytes pepper, std::string_view context,
                                                                     std::int64_t count);

}  // namespace orv42::core
