// Overwriting secrets in memory before it is released.
#include "internal/orv42/crypto/wipe.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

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

// Fresh anonymous memory (zero-filled), left out of core dumps and locked where the process's limit
// allows. Both are best effort and fail quietly (an old kernel, a small RLIMIT_MEMLOCK).
void* mapSecret(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, bytes, MADV_DONTDUMP);
  (void)::mlock(p, bytes);
  return p;
}

// Small buffers (up to 64 KiB: keys, request bodies, a connection's 8 KiB idle buffer and its
// 64 KiB body reads) are chunks of a power-of-two size carved from a few large regions per size
// class. Marking and locking memory splits the process's memory map, and the kernel caps the
// number of maps (vm.max_map_count); doing it once per region rather than once per buffer keeps
// the map count flat however many connections are open. Regions are never given back: a class
// holds what its peak needed, and its free list hands chunks out again.
constexpr std::size_t kSmallestChunkShift = 6;  // 64 bytes, a multiple of alignof(std::max_align_t)
constexpr std::size_t kLargestChunkShift = 16;  // 64 KiB
constexpr std::size_t kLargestChunk = std::size_t{1} << kLargestChunkShift;
constexpr std::size_t kChunkClasses = kLargestChunkShift - kSmallestChunkShift + 1;
// A class's first region is small, so rarely used classes cost little; each further region doubles,
// so a class needs a handful of regions for its first tens of MiB and one more per 16 MiB after that.
constexpr std::size_t kFirstRegion = 256 * 1024;
constexpr std::size_t kLargestRegion = 16 * 1024 * 1024;
static_assert(kFirstRegion % kLargestChunk == 0, "regions hold whole chunks of every class");

// A free chunk holds only the link to the next one; the rest of it is zero.
struct FreeChunk {
  FreeChunk* next;
};

struct Slab {
  std::mutex lock;  // guards the three fields below; held only to take or put back one chunk
  FreeChunk* freeList = nullptr;
  std::byte* uncarved = nullptr;  // the newest region's rest, from uncarved to end
  std::byte* end = nullptr;
  // One thread at a time maps a new region, without holding `lock`, so frees and allocations
  // from the free list go on meanwhile.
  std::mutex growLock;
  std::size_t nextRegion = kFirstRegion;  // guarded by growLock
};

std::size_t chunkClassOf(std::size_t bytes) {
  std::size_t index = 0;
  while ((std::size_t{1} << (kSmallestChunkShift + index)) < bytes) ++index;
  return index;
}

Slab& slab(std::size_t index) {
  static Slab* slabs = new Slab[kChunkClasses];  // never destroyed: frees may come during exit
  return slabs[index];
}

void* takeChunk(std::size_t index) {
  const std::size_t size = std::size_t{1} << (kSmallestChunkShift + index);
  Slab& s = slab(index);
  for (;;) {
    {
      std::lock_guard guard(s.lock);
      if (s.freeList != nullptr) {
        FreeChunk* chunk = s.freeList;
        s.freeList = chunk->next;
        chunk->next = nullptr;  // the chunk goes out all zero
        return chunk;
      }
      if (s.uncarved != s.end) {
        void* chunk = s.uncarved;
        s.uncarved += size;
        return chunk;
      }
    }
    std::lock_guard grow(s.growLock);
    {
      // Another thread may have grown the class, or a chunk come back, while this one waited.
      std::lock_guard guard(s.lock);
      if (s.freeList != nullptr || s.uncarved != s.end) continue;
    }
    // Only growLock's holder moves `end`, so the current region stays used up until it is replaced.
    const std::size_t bytes = s.nextRegion;
    auto* region = static_cast<std::byte*>(mapSecret(bytes));
    {
      std::lock_guard guard(s.lock);
      s.uncarved = region;
      s.end = region + bytes;
    }
    s.nextRegion = std::min(bytes * 2, kLargestRegion);
  }
}

void putChunk(void* p, std::size_t index) noexcept {
  const std::size_t size = std::size_t{1} << (kSmallestChunkShift + index);
  // The whole chunk, not only the asked bytes: a free chunk is zero but for its link.
  OPENSSL_cleanse(p, size);
  Slab& s = slab(index);
  std::lock_guard guard(s.lock);
  s.freeList = new (p) FreeChunk{s.freeList};
}

// Larger buffers (request bodies past 64 KiB) get runs of whole pages of their own. Mapping and
// unmapping those costs system calls that are most of a large request's cost, so freed runs up
// to 2 MiB are kept (wiped, still locked and out of dumps) for the next allocation of their class:
// the size rounded up to a power of two from 128 KiB on (a request body of up to 1 MiB reuses one).
// Each class keeps two runs; anything else goes back at once.
constexpr std::size_t kSmallestRunShift = kLargestChunkShift + 1;  // 128 KiB
constexpr std::size_t kLargestRunShift = 21;                       // 2 MiB
constexpr std::size_t kRunClasses = kLargestRunShift - kSmallestRunShift + 1;
constexpr std::size_t kKeptRuns = 2;

struct RunClass {
  bool kept = false;
  std::size_t index = 0;
  std::size_t bytes = 0;  // the run's length, whole pages
};

RunClass runClassOf(std::size_t bytes) {
  if (bytes > (std::size_t{1} << kLargestRunShift)) return {false, 0, roundToPages(bytes)};
  std::size_t index = 0;
  while ((std::size_t{1} << (kSmallestRunShift + index)) < bytes) ++index;
  return {true, index, roundToPages(std::size_t{1} << (kSmallestRunShift + index))};
}

struct RunCache {
  RunCache() {
    // Reserved up front, so keeping a run never allocates.
    for (std::vector<void*>& runs : free) runs.reserve(kKeptRuns);
  }
  std::mutex lock;
  std::vector<void*> free[kRunClasses];
};

RunCache& runCache() {
  static RunCache* cache = new RunCache;  // never destroyed: frees may come during exit
  return *cache;
}

void* takeRun(std::size_t bytes) {
  const RunClass run = runClassOf(bytes);
  if (run.kept) {
    RunCache& cache = runCache();
    std::lock_guard guard(cache.lock);
    std::vector<void*>& kept = cache.free[run.index];
    if (!kept.empty()) {
      void* p = kept.back();
      kept.pop_back();
      return p;
    }
  }
  return mapSecret(run.bytes);
}

void putRun(void* p, std::size_t bytes) noexcept {
  // Only the asked-for bytes can have been written: earlier users of a kept run wiped their own.
  OPENSSL_cleanse(p, roundToPages(bytes));
  const RunClass run = runClassOf(bytes);
  if (run.kept) {
    RunCache& cache = runCache();
    std::lock_guard guard(cache.lock);
    std::vector<void*>& kept = cache.free[run.index];
    if (kept.size() < kept.capacity()) {
      kept.push_back(p);
      return;
    }
  }
  (void)::munmap(p, run.bytes);
}

}  // namespace

void* SecureAllocate(std::size_t bytes) {
  if (bytes <= kLargestChunk) return takeChunk(chunkClassOf(bytes));
  return takeRun(bytes);
}

void SecureFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes <= kLargestChunk) return putChunk(p, chunkClassOf(bytes));
  putRun(p, bytes);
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
