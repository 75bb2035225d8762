// Overwriting secrets in memory before it is released.
#include "internal/orv42/crypto/wipe.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace orv42::crypto {

void WipeMemory(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

std::size_t pageSize() {
  static const std::size_t size = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

std::size_t roundToPages(std::size_t bytes) {
  const std::size_t page = pageSize();
  return (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
}

}  // namespace

void* SecureAllocate(std::size_t bytes) {
  const std::size_t size = roundToPages(bytes);
  void* p = std::aligned_alloc(pageSize(), size);
  if (p == nullptr) throw std::bad_alloc();
  // Best effort: both fail quietly (an old kernel, a small RLIMIT_MEMLOCK).
  (void)::madvise(p, size, MADV_DONTDUMP);
  (void)::mlock(p, size);
  return p;
}

void SecureFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t size = roundToPages(bytes);
  OPENSSL_cleanse(p, size);
  (void)::munlock(p, size);
  (void)::madvise(p, size, MADV_DODUMP);
  std::free(p);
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
