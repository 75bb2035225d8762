// Ed25519 key pairs from a 32-byte seed (RFC 8032).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/orv42/support/error.h"

namespace orv42::crypto {

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> publicKey;
  std::array<std::uint8_t, 64> privateKey;  // the seed followed by the public key
};

support::Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const std::uint8_t> seed);

}  // namespace orv42::crypto
