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

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

support::Result<std::array<std::uint8_t, 64>> Ed25519Sign(std::span<const std::uint8_t> seed,
                                                          std::span<const std::uint8_t> message) {
  if (seed.size() != 32) return support::Fail("ed25519 seed must be 32 bytes");
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  ContextPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return support::Fail("ed25519 signing key failed");
  std::array<std::uint8_t, 64> signature{};
  std::size_t len = signature.size();
  // Ed25519 hashes the message itself: no digest is named, and the message goes in one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    return support::Fail("ed25519 signing failed");
  }
  return signature;
}

bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  ContextPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace orv42::crypto
