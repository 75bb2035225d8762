// AES-256-GCM through OpenSSL: 12-byte nonces, 16-byte tags appended to the ciphertext, no
// associated data.
#pragma once

#include <cstdint>
#include <span>

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/error.h"

namespace orv42::crypto {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// Ciphertext followed by the tag.
support::Result<std::vector<std::uint8_t>> AES256GCMSeal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext);
// The plaintext; "message authentication failed" when the tag does not match (wrong key or
// altered data).
support::Result<SecureBytes> AES256GCMOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> sealed);

}  // namespace orv42::crypto
