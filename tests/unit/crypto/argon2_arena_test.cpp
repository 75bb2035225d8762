// The Argon2id arena pool and the number of runs admitted at once.
#include "internal/orv42/crypto/argon2_arena.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace orv42::crypto {
namespace {

TEST(AdmittedArgon2RunsTest, HalfTheCoresBoundedByAQuarterOfMemory) {
  constexpr std::uint64_t GiB = 1024 * 1024;
  struct Case {
    unsigned cores;
    std::uint64_t physicalKiB;
    std::size_t runs;
  };
  const Case cases[] = {
      {0, 24 * GiB, 1},  {1, 24 * GiB, 1},   {2, 24 * GiB, 1},  {3, 24 * GiB, 1}, {8, 24 * GiB, 4},
      {64, 24 * GiB, 24}, {64, 512 * GiB, 32}, {16, 1 * GiB, 1}, {16, 0, 1},       {16, 3 * GiB, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(AdmittedArgon2Runs(c.cores, c.physicalKiB), c.runs) << c.cores << " " << c.physicalKiB;
}

TEST(ArenaPoolTest, ArenasAreReusedAlignedAndGrowOnlyWhenAskedForMore) {
  ArenaPool pool(1, 4 << 20);
  std::uint8_t* first;
  {
    ArenaPool::Lease lease = pool.Acquire(1 << 20);
    ASSERT_EQ(lease.memory().size(), 1u << 20);
    first = lease.memory().data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    lease.memory()[0] = 7;
    EXPECT_EQ(pool.mappedBytes(), std::size_t{4} << 20);  // mapped at the pool's arena size
  }
  {
    ArenaPool::Lease again = pool.Acquire(4 << 20);
    EXPECT_EQ(again.memory().data(), first);  // the same mapping, not a fresh one
    EXPECT_EQ(again.memory()[0], 7);          // the pool hands memory back as the run left it
  }
  {
    ArenaPool::Lease larger = pool.Acquire(9 << 20);
    EXPECT_EQ(larger.memory().size(), std::size_t{9} << 20);
    larger.memory()[(9 << 20) - 1] = 1;
    EXPECT_EQ(pool.mappedBytes(), std::size_t{10} << 20);  // rounded to whole 2 MiB pages
  }
  pool.Prefault();
  EXPECT_EQ(pool.mappedBytes(), std::size_t{10} << 20);
}

TEST(ArenaPoolTest, AtMostAsManyLeasesAsArenasAndWaitersServedInArrivalOrder) {
  for (std::size_t arenas : {1, 2}) {
    ArenaPool pool(arenas, 1 << 20);
    std::atomic<int> holding{0}, most{0};
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    {
      // Every arena is taken; the waiters line up one after another.
      std::vector<ArenaPool::Lease> taken;
      for (std::size_t i = 0; i < arenas; ++i) taken.push_back(pool.Acquire(1024));
      for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
          ArenaPool::Lease lease = pool.Acquire(1024);
          {
            std::lock_guard lock(orderLock);
            order.push_back(i);
          }
          int now = ++holding;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          --holding;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets thread i draw its turn first
      }
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LE(most.load(), static_cast<int>(arenas));
    // With one arena the turns cannot overlap, so the order they were served in is the order seen.
    if (arenas == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
  }
}

TEST(ArenaPoolTest, AMappingTheSystemRefusesGivesAnEmptyLeaseAndFreesTheArena) {
  ArenaPool pool(1, 1 << 20);
  {
    ArenaPool::Lease refused = pool.Acquire(std::size_t{1} << 62);
    EXPECT_TRUE(refused.memory().empty());
  }
  ArenaPool::Lease ok = pool.Acquire(1 << 20);
  EXPECT_EQ(ok.memory().size(), 1u << 20);
}

}  // namespace
}  // namespace orv42::crypto
