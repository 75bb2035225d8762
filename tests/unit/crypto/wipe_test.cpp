// Memory for secrets: chunks and kept page runs come back wiped, and many buffers share few memory maps.
#include "internal/orv42/crypto/wipe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orv42::crypto {
namespace {

bool allZero(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

bool allEqual(const void* p, std::size_t n, std::uint8_t value) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  return std::all_of(bytes, bytes + n, [value](std::uint8_t b) { return b == value; });
}

std::size_t mapCount() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

TEST(SecureAllocateTest, AChunkHandedOutAgainHoldsNothingOfItsLastUser) {
  // Each pair shares a class: the smallest chunks, the 8 KiB idle buffer, the 64 KiB body read,
  // the largest chunk against the smallest page run, the kept power-of-two runs (a 1 MiB body among
  // them) and one run too large to keep, which comes back fresh rather than reused.
  struct Case {
    std::size_t first;
    std::size_t second;
    bool reused;
  };
  const Case cases[] = {
      {0, 64, true},
      {1, 33, true},
      {200, 129, true},
      {4097, 8192, true},
      {8192, 5000, true},
      {65536, 32769, true},
      {65537, 131072, true},
      {17 * 4096, 32 * 4096, true},
      {900000, 1 << 20, true},
      {(1 << 20) + 1, 2 << 20, true},
      {3 << 20, 3 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second));
    void* p = SecureAllocate(c.first);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0xAB, c.first);
    // mincore's answer buffer is made before the free, so nothing is allocated between the free and the check.
    std::vector<unsigned char> resident(c.reused ? 0 : c.first / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 1);
    SecureFree(p, c.first);
    if (!c.reused) {
      // A run too large to keep goes back to the system at once: none of its pages is mapped any more,
      // so what the next allocation gets is fresh memory even when it lands at the same address.
      errno = 0;
      const int rc = ::mincore(p, c.first, resident.data());
      const int error = errno;
      EXPECT_EQ(rc, -1) << "the freed run is still mapped";
      EXPECT_EQ(error, ENOMEM) << std::strerror(error);
    }
    // Chunks freed by earlier cases may come first; hold those until this one's comes back.
    std::vector<void*> others;
    void* q = nullptr;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      void* candidate = SecureAllocate(c.second);
      if (candidate == p || !c.reused) {
        q = candidate;
        break;
      }
      others.push_back(candidate);
    }
    for (void* other : others) SecureFree(other, c.second);
    if (q == nullptr) {
      ADD_FAILURE() << "the freed memory was not handed out again within 1000 allocations of its class";
      continue;
    }
    EXPECT_TRUE(allZero(q, c.second));
    std::memset(q, 0x01, c.second);  // the whole asked size is usable
    SecureFree(q, c.second);
  }
}

TEST(SecureAllocateTest, ManySmallBuffersKeepTheMemoryMapFlat) {
  // As many buffers as an attacker's idle connections hold: each connection's 8 KiB read buffer and
  // a small secret. Each buffer carries its own mark at both ends, so chunks that overlap show.
  constexpr std::size_t kBuffers = 20000;
  struct Batch {
    std::size_t bytes;
    std::vector<void*> buffers;
  };
  Batch batches[] = {{8192, {}}, {200, {}}};
  for (Batch& batch : batches) batch.buffers.reserve(kBuffers);
  const std::size_t before = mapCount();
  for (Batch& batch : batches) {
    for (std::size_t i = 0; i < kBuffers; ++i) {
      void* p = SecureAllocate(batch.bytes);
      std::memcpy(p, &i, sizeof i);
      std::memcpy(static_cast<char*>(p) + batch.bytes - sizeof i, &i, sizeof i);
      batch.buffers.push_back(p);
    }
  }
  const std::size_t after = mapCount();
  RecordProperty("map_lines_added", static_cast<int>(after - before));
  EXPECT_LT(after - before, 200u) << before << " maps before, " << after << " after";
  for (Batch& batch : batches) {
    std::size_t damaged = 0;
    for (std::size_t i = 0; i < kBuffers; ++i) {
      const char* p = static_cast<const char*>(batch.buffers[i]);
      std::size_t head = 0;
      std::size_t tail = 0;
      std::memcpy(&head, p, sizeof head);
      std::memcpy(&tail, p + batch.bytes - sizeof tail, sizeof tail);
      if (head != i || tail != i) ++damaged;
    }
    EXPECT_EQ(damaged, 0u) << "buffers of " << batch.bytes << " bytes overwritten by others";
    for (void* p : batch.buffers) SecureFree(p, batch.bytes);
  }
}

TEST(SecureAllocateTest, WipingContainersRoundTrip) {
  // Grown a byte at a time, text moves through every chunk class and on into page runs.
  SecureString grown;
  for (std::size_t i = 0; i < 200000; ++i) grown.push_back(static_cast<char>('a' + i % 26));
  bool intact = true;
  for (std::size_t i = 0; i < grown.size(); ++i) intact = intact && grown[i] == static_cast<char>('a' + i % 26);
  EXPECT_TRUE(intact);

  SecureString text(900000, 'x');
  text.append(200000, 'y');  // grows past its class: moved to a larger run, the old one wiped
  EXPECT_EQ(text.size(), 1100000u);
  EXPECT_EQ(text[899999], 'x');
  EXPECT_EQ(text.back(), 'y');

  SecureBytes bytes(70000, 7);
  bytes.resize(3);
  EXPECT_EQ(bytes, (SecureBytes{7, 7, 7}));
  SecureBytes small{1, 2, 3};
  small.insert(small.end(), 5000, 9);
  EXPECT_EQ(small.size(), 5003u);
  EXPECT_EQ(small[2], 3);
  EXPECT_EQ(small.back(), 9);
}

TEST(SecureAllocateTest, ConcurrentThreadsNeverShareOrSeeEachOthersBuffers) {
  // Four threads allocate and free across chunk classes and page runs, each keeping a few buffers
  // alive at a time. A buffer comes out zero and keeps its owner's pattern until it is freed, so a
  // chunk handed to two threads at once, or handed out unwiped, shows.
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  constexpr std::size_t kSizes[] = {1, 48, 64, 200, 1000, 4096, 8192, 20000, 65536, 70000, 300000};
  struct Live {
    void* p;
    std::size_t bytes;
  };
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &kSizes, &failure = failures[t]] {
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      const auto pattern = static_cast<std::uint8_t>(0x11 * (t + 1));
      std::vector<Live> live;
      auto release = [&](std::size_t slot) {
        if (!allEqual(live[slot].p, live[slot].bytes, pattern) && failure.empty()) {
          failure = "a buffer of " + std::to_string(live[slot].bytes) + " bytes changed while its thread held it";
        }
        SecureFree(live[slot].p, live[slot].bytes);
        live[slot] = live.back();
        live.pop_back();
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t bytes = kSizes[random() % std::size(kSizes)];
        void* p = SecureAllocate(bytes);
        if (!allZero(p, bytes) && failure.empty()) {
          failure = "a buffer of " + std::to_string(bytes) + " bytes came out holding data";
        }
        std::memset(p, pattern, bytes);
        live.push_back({p, bytes});
        if (live.size() > 8) release(random() % live.size());
      }
      while (!live.empty()) release(live.size() - 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace orv42::crypto
