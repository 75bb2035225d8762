// Overwriting secrets in memory before it is released.
#include "internal/orv42/crypto/wipe.h"

#include <openssl/crypto.h>

namespace orv42::crypto {

void WipeMemory(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  // Lengths are not secret (tokens have a fixed size); the bytes are compared without early exit.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Wipe(std::span<char> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void WipeString(std::string& s) {
  // Zero the full buffer, not only the size, so text left behind by earlier shrinking goes too.
  s.resize(s.capacity());
  Wipe(std::span<char>(s.data(), s.size()));
  s.clear();
}

void WipeBytes(std::vector<std::uint8_t>& v) {
  v.resize(v.capacity());
  Wipe(std::span<std::uint8_t>(v.data(), v.size()));
  v.clear();
}

}  // namespace orv42::crypto
