// Ed25519 key pairs from a 32-byte seed (RFC 8032).
#include "internal/orv42/crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace orv42::crypto {

support::Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return support::Fail("ed25519 seed must be 32 bytes");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) return support::Fail("ed25519 key from seed failed");
  Ed25519KeyPair pair{};
  std::size_t len = pair.publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &len) != 1 || len != 32) {
    return support::Fail("ed25519 public key extraction failed");
  }
  std::copy(seed.begin(), seed.end(), pair.privateKey.begin());
  std::copy(pair.publicKey.begin(), pair.publicKey.end(), pair.privateKey.begin() + 32);
  return pair;
}

}  // namespace orv42::crypto
