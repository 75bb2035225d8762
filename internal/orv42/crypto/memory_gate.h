// One process-wide budget for the working memory of Argon2id runs, so that a burst of
// memory-hard derivations waits for its turn instead of exhausting the machine's memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orv42::crypto {

class MemoryGate {
 public:
  explicit MemoryGate(std::uint64_t budgetKiB) : m_budgetKiB(budgetKiB) {}

  // Blocks until the amount fits in the budget; an amount above the whole budget waits until
  // nothing else runs. Pair every Acquire with a Release (use MemoryGate::Ticket).
  void Acquire(std::uint64_t kib);
  void Release(std::uint64_t kib);

  std::uint64_t budgetKiB() const { return m_budgetKiB; }
  std::uint64_t inUseKiB();
  std::uint64_t peakKiB();

  class Ticket {
   public:
    Ticket(MemoryGate& gate, std::uint64_t kib) : m_gate(gate), m_kib(kib) { m_gate.Acquire(m_kib); }
    ~Ticket() { m_gate.Release(m_kib); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    MemoryGate& m_gate;
    std::uint64_t m_kib;
  };

 private:
  const std::uint64_t m_budgetKiB;
  std::mutex m_lock;
  std::condition_variable m_freed;
  std::uint64_t m_inUseKiB = 0;
  std::uint64_t m_peakKiB = 0;
};

// The process gate: a quarter of the machine's physical memory, at least 256 MiB.
MemoryGate& GlobalMemoryGate();

}  // namespace orv42::crypto
