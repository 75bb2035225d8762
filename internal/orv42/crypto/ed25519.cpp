// Ed25519 key pairs from a 32-byte seed (RFC 8032).
#include "internal/orv42/crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace orv42::crypto {

// Derives the public half from the seed through OpenSSL and returns both halves, or a failure for
// a wrong length or a library error. The private key is stored in the long form, seed followed by
// public key, while Ed25519Sign takes only the 32-byte seed, so a caller holding the pair passes
// the first half of privateKey.
support::Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return support::Fail("ed25519 seed must be 32 bytes");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) return support::Fail("ed25519 key from seed failed");
  Ed25519KeyPair pair{};
  std::size_t len = pair.publicKey.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second test.
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &len) != 1 || len != 32) {
    return support::Fail("ed25519 public key extraction failed");
  }
  // Bytes 0 to 31 are the seed and 32 to 63 the public key.
  std::copy(seed.begin(), seed.end(), pair.privateKey.begin());
  std::copy(pair.publicKey.begin(), pair.publicKey.end(), pair.privateKey.begin() + 32);
  return pair;
}

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The encodings of the curve's points of small order (orders 1, 2, 4 and 8), with the sign bit
// cleared; y = p and y = p + 1 are the non-canonical forms of 0 and 1.
constexpr std::uint8_t kSmallOrder[][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Public values only: no need for constant time.
bool smallOrder(std::span<const std::uint8_t> point) {
  // The top bit of byte 31 is the sign of x, so masking it lets one row match both signs: 01 00 ..
  // 80 matches the row 01 00 .. 00. Byte 31 is read directly, so callers must pass 32 bytes.
  for (const auto& known : kSmallOrder) {
    if (std::equal(point.begin(), point.begin() + 31, known) && (point[31] & 0x7f) == known[31]) return true;
  }
  return false;
}

// y (the low 255 bits) below p = 2^255 - 19.
bool canonicalY(std::span<const std::uint8_t> point) {
  // p is ed ff .. ff 7f in little-endian order, so a smaller top byte already settles it.
  if ((point[31] & 0x7f) != 0x7f) return true;
  // Stops at 1 because byte 0 has its own bound, which also keeps the unsigned index from
  // wrapping.
  for (std::size_t i = 30; i >= 1; --i) {
    if (point[i] != 0xff) return true;
  }
  // All higher bytes equal those of p here: ec gives p - 1 and passes, ed gives p itself and is
  // refused.
  return point[0] < 0xed;
}

// S (little-endian) below the group order.
bool canonicalScalar(std::span<const std::uint8_t> s) {
  // Runs from the most significant byte down, and the first difference decides: a top byte of 0f
  // is below 10 and passes, 11 fails.
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  // S equal to the order is out of range too. Without this bound, S and S + L would both satisfy
  // the verification equation, giving one message two valid signatures.
  return false;
}
using ContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// Takes the bare seed, not the 64-byte private key, which the length check refuses. Ed25519
// signing is deterministic, so the same seed and message give the same 64 bytes.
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

// The length test must come first, since both helpers index up to byte 31.
bool Ed25519PublicKeyAcceptable(std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != 32 || !canonicalY(publicKey) || smallOrder(publicKey)) return false;
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  return key != nullptr;
}

// A signature is R (32 bytes) followed by S (32 bytes). Malformed input, a mismatch and a library
// failure all give false, so callers can't tell them apart.
bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  // R goes through smallOrder without canonicalY, so the table's rows for p and p + 1 matter here,
  // whereas for a public key canonicalY has already refused them.
  if (!Ed25519PublicKeyAcceptable(publicKey) || smallOrder(signature.first(32)) ||
      !canonicalScalar(signature.subspan(32))) {
    return false;
  }
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  ContextPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means verified; OpenSSL reports errors with other values, some negative, which would
  // count as true in a plain boolean test.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace orv42::crypto
