// AES-256-GCM through OpenSSL's EVP interface.
#include "internal/orv42/crypto/aead.h"

#include <openssl/evp.h>

#include <memory>

namespace orv42::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Encrypts and decrypts whole messages in memory with AES-256-GCM. Both directions check key and
// nonce sizes first, because OpenSSL receives bare pointers and would read past a short buffer.
// AES256GCMSeal appends the tag to the ciphertext, and AES256GCMOpen splits it off again and
// returns plaintext only once the tag has matched.
support::Status checkSizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != 32) return support::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != kGCMNonceSize) return support::Fail("crypto/cipher: incorrect nonce length given to GCM");
  return {};
}

}  // namespace

// The caller supplies the nonce and must never use one twice with the same key, as GCM loses its
// protection then. The nonce is not part of the output, so it has to be kept for opening.
support::Result<std::vector<std::uint8_t>> AES256GCMSeal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext) {
  TRY(checkSizes(key, nonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return support::Fail("EVP_CIPHER_CTX_new failed");
  // GCM does not pad, so 100 bytes of plaintext give 116 bytes, with the tag starting at offset
  // 100.
  std::vector<std::uint8_t> out(plaintext.size() + kGCMTagSize);
  int len = 0, total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return support::Fail("AES-256-GCM encryption failed");
  }
  total = len;
  // The tag exists only after the final call, so the order of these two conditions matters.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), out.data() + plaintext.size()) != 1) {
    return support::Fail("AES-256-GCM encryption failed");
  }
  return out;
}

support::Result<SecureBytes> AES256GCMOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> sealed) {
  TRY(checkSizes(key, nonce));
  // Too short to hold a tag; this also keeps the subtraction below from wrapping. Exactly 16 bytes
  // is valid and opens to an empty plaintext.
  if (sealed.size() < kGCMTagSize) return support::Fail("cipher: message authentication failed");
  const std::size_t bodySize = sealed.size() - kGCMTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return support::Fail("EVP_CIPHER_CTX_new failed");
  SecureBytes out(bodySize + 1);  // never zero-sized, so data() is valid
  int len = 0;
  std::vector<std::uint8_t> tag(sealed.end() - kGCMTagSize, sealed.end());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(bodySize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), tag.data()) != 1) {
    return support::Fail("cipher: message authentication failed");
  }
  int finalLen = 0;
  // This call compares the tag. Until it succeeds the bytes in out are unauthenticated and must
  // not reach the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &finalLen) != 1) {
    return support::Fail("cipher: message authentication failed");
  }
  // Drops the spare byte added at allocation.
  out.resize(static_cast<std::size_t>(len + finalLen));
  return out;
}

}  // namespace orv42::crypto
