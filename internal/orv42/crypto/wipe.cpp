// Overwriting secrets in memory before it is released.
#include "internal/orv42/crypto/wipe.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>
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

// Locking and unlocking pages costs system calls that split and merge the process's memory map;
// on a busy service that is most of a small request's cost. Freed page runs are therefore kept
// (wiped, still locked and out of dumps) for the next allocation of their class: runs of up to
// 16 pages by exact size, larger runs up to 2 MiB rounded up to a power of two pages (a request
// body of up to 1 MiB reuses one). Each class keeps a few runs; anything else goes back at once.
constexpr std::size_t kExactPages = 16;
constexpr std::size_t kLargestCachedPages = 512;
constexpr std::size_t kClasses = kExactPages + 6;  // 1..16 pages, then 32, 64, ..., 512
constexpr std::size_t kKeptSmall = 32;
constexpr std::size_t kKeptLarge = 2;

struct SizeClass {
  std::size_t index = 0;  // 0: not cached
  std::size_t pages = 0;  // pages to allocate for the class
};

SizeClass classOf(std::size_t bytes) {
  const std::size_t pages = roundToPages(bytes) / pageSize();
  if (pages <= kExactPages) return {pages, pages};
  if (pages > kLargestCachedPages) return {0, pages};
  std::size_t run = kExactPages * 2;
  std::size_t index = kExactPages + 1;
  while (run < pages) {
    run *= 2;
    ++index;
  }
  return {index, run};
}

struct PageCache {
  PageCache() {
    // Reserved up front, so keeping a run never allocates.
    for (std::size_t i = 0; i < kClasses; ++i) free[i].reserve(i <= kExactPages ? kKeptSmall : kKeptLarge);
  }
  std::mutex lock;
  std::vector<void*> free[kClasses];
};

PageCache& pageCache() {
  static PageCache* cache = new PageCache;  // never destroyed: frees may come during exit
  return *cache;
}

}  // namespace

void* SecureAllocate(std::size_t bytes) {
  const SizeClass sizeClass = classOf(bytes);
  if (sizeClass.index != 0) {
    PageCache& cache = pageCache();
    std::lock_guard guard(cache.lock);
    if (!cache.free[sizeClass.index].empty()) {
      void* p = cache.free[sizeClass.index].back();
      cache.free[sizeClass.index].pop_back();
      return p;
    }
  }
  const std::size_t size = sizeClass.pages * pageSize();
  void* p = std::aligned_alloc(pageSize(), size);
  if (p == nullptr) throw std::bad_alloc();
  // Best effort: both fail quietly (an old kernel, a small RLIMIT_MEMLOCK).
  (void)::madvise(p, size, MADV_DONTDUMP);
  (void)::mlock(p, size);
  return p;
}

void SecureFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  // Only the asked-for bytes can have been written: earlier users of a kept run wiped their own.
  OPENSSL_cleanse(p, roundToPages(bytes));
  const SizeClass sizeClass = classOf(bytes);
  if (sizeClass.index != 0) {
    PageCache& cache = pageCache();
    std::lock_guard guard(cache.lock);
    std::vector<void*>& kept = cache.free[sizeClass.index];
    if (kept.size() < kept.capacity()) {
      kept.push_back(p);
      return;
    }
  }
  const std::size_t size = sizeClass.pages * pageSize();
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
