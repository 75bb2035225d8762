// CRYSTALS-Dilithium, parameter set Dilithium5 (round-3 version 3.1 sizes): the public key of a
// packed private key, computed as key generation computes it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/orv42/support/error.h"

namespace orv42::crypto::dilithium5 {

inline constexpr std::size_t kPublicKeyBytes = 2592;
inline constexpr std::size_t kPrivateKeyBytes = 4864;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// Unpacks the private key (rho, K, tr, s1, s2, t0) without validating any field, expands A from
// rho, computes t = A*s1 + s2 exactly modulo q, and packs rho with the high part t1 of
// Power2Round(t). Fails only on a wrong length. Coefficients of s1 and s2 that an honest key
// generation could not produce (arbitrary bytes decode to -5..2) are handled exactly as well.
support::Result<PublicKey> PublicKeyFromPrivateKey(std::span<const std::uint8_t> privateKey);

}  // namespace orv42::crypto::dilithium5
