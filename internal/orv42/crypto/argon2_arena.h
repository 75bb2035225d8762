// Working memory for Argon2id runs: a small pool of arenas that stay mapped and faulted in between
// runs, and the number of memory-hard runs the process admits at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace orv42::crypto {

// The largest working memory of one of our runs (an own-scheme mnemonic): 256 MiB.
inline constexpr std::size_t kLargestArgon2RunBytes = std::size_t{256} << 20;

// How many memory-hard runs may go at once: half the cores (each run already keeps four lanes
// busy), at least one, and never more than a quarter of the physical memory holds at 256 MiB each.
std::size_t AdmittedArgon2Runs(unsigned cores, std::uint64_t physicalKiB);

class ArenaPool {
 public:
  // arenas arenas of at least arenaBytes each, mapped on first use.
  ArenaPool(std::size_t arenas, std::size_t arenaBytes);
  ~ArenaPool();
  ArenaPool(const ArenaPool&) = delete;
  ArenaPool& operator=(const ArenaPool&) = delete;

  // Exclusive use of one arena of at least the asked size, handed back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    std::span<std::uint8_t> memory() const { return m_memory; }

   private:
    friend class ArenaPool;
    Lease(ArenaPool* pool, std::size_t index, std::span<std::uint8_t> memory)
        : m_pool(pool), m_index(index), m_memory(memory) {}
    ArenaPool* m_pool;
    std::size_t m_index;
    std::span<std::uint8_t> m_memory;
  };

  // Waits, in arrival order, until an arena is free. An arena smaller than bytes is mapped anew
  // at the larger size. Fails (empty memory) only when the system refuses the mapping.
  Lease Acquire(std::size_t bytes);

  // Maps and faults in every arena at its full size now, one at a time through Acquire, so the
  // first runs do not pay for fresh pages.
  void Prefault();

  std::size_t arenas() const { return m_arenas.size(); }
  // Bytes currently mapped by all arenas.
  std::size_t mappedBytes() const { return m_mappedBytes.load(); }

 private:
  struct Arena {
    std::uint8_t* base = nullptr;  // the mapping (may start before the aligned memory)
    std::size_t mappedSize = 0;
    std::uint8_t* memory = nullptr;  // 2 MiB aligned, for transparent huge pages
    std::size_t size = 0;
    bool busy = false;
  };
  void release(std::size_t index);
  bool map(Arena& arena, std::size_t bytes);
  void unmap(Arena& arena);

  const std::size_t m_arenaBytes;
  std::mutex m_lock;
  std::condition_variable m_freed;
  std::vector<Arena> m_arenas;
  std::uint64_t m_nextTicket = 0;  // arrival order: tickets are served in the order they were drawn
  std::uint64_t m_serving = 0;
  std::atomic<std::size_t> m_mappedBytes{0};
};

// The process pool: one arena of 256 MiB per Argon2id run this machine admits at once
// (AdmittedArgon2Runs of its cores and memory). It is the one owner of that count: the web service's
// pool of memory-hard work has one worker per arena.
ArenaPool& GlobalArenaPool();

}  // namespace orv42::crypto
