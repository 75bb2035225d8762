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

// The signature of the message by the key of the 32-byte seed (deterministic, RFC 8032).
support::Result<std::array<std::uint8_t, 64>> Ed25519Sign(std::span<const std::uint8_t> seed,
                                                          std::span<const std::uint8_t> message);

// Whether a public key is one we accept: its encoding is canonical (y below the field prime) and
// it is not one of the points of small order, for which a single signature verifies every message.
bool Ed25519PublicKeyAcceptable(std::span<const std::uint8_t> publicKey);

// Whether the signature is the public key's over the message, verified strictly: the key must be
// acceptable (above), S canonical (below the group order) and R not of small order, so that no
// constant signature verifies for every message. Any key, message or signature of the wrong size,
// and a public key that is not a curve point, is simply not verified.
bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

}  // namespace orv42::crypto
