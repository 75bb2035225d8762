// Hashes, extendable-output functions and key derivation over OpenSSL and our Argon2id.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/error.h"

namespace orv42::crypto {

enum class Digest { Sha256, Sha512, Sha3_256, Sha3_512 };

using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 32> Sha256(Bytes data);
std::array<std::uint8_t, 32> Sha3_256(Bytes data);

// SHAKE256 of the data, read to outLen bytes.
support::Result<SecureBytes> Shake256(Bytes data, std::size_t outLen);

// HKDF (RFC 5869) extract-and-expand. An empty salt means the all-zero salt of the hash's length.
// Reading more than 255 hash blocks is an error; reading nothing gives no bytes.
support::Result<SecureBytes> HKDF(Digest digest, Bytes ikm, Bytes salt, Bytes info, std::size_t outLen);
// HKDF's own refusal of an output longer than 255 hash lengths, without computing anything.
support::Status CheckHKDFLength(Digest digest, std::size_t outLen);

// PBKDF2 (RFC 8018) with HMAC over the digest.
support::Result<SecureBytes> PBKDF2(Digest digest, Bytes password, Bytes salt, std::uint32_t iterations,
                                    std::size_t outLen);

struct Argon2Params {
  std::uint32_t passes;
  std::uint32_t memoryKiB;
  std::uint32_t lanes;
  std::uint32_t outLen;
};

// Argon2id (version 0x13) with as many threads as lanes, on the fastest kernel this processor runs,
// in an arena of the process pool (waiting in arrival order while all are in use); the arena is
// left wiped.
support::Result<SecureBytes> Argon2id(Bytes password, Bytes salt, const Argon2Params& params);

}  // namespace orv42::crypto
