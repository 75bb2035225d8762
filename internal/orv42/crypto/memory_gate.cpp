// One process-wide budget for the working memory of Argon2id runs, so that a burst of
// memory-hard derivations waits for its turn instead of exhausting the machine's memory.
#include "internal/orv42/crypto/memory_gate.h"

#include <unistd.h>

#include <algorithm>

namespace orv42::crypto {

void MemoryGate::Acquire(std::uint64_t kib) {
  std::unique_lock lock(m_lock);
  const std::uint64_t need = std::min(kib, m_budgetKiB);
  m_freed.wait(lock, [&] { return m_inUseKiB + need <= m_budgetKiB; });
  m_inUseKiB += need;
  m_peakKiB = std::max(m_peakKiB, m_inUseKiB);
}

void MemoryGate::Release(std::uint64_t kib) {
  {
    std::lock_guard lock(m_lock);
    m_inUseKiB -= std::min(kib, m_budgetKiB);
  }
  m_freed.notify_all();
}

std::uint64_t MemoryGate::inUseKiB() {
  std::lock_guard lock(m_lock);
  return m_inUseKiB;
}

std::uint64_t MemoryGate::peakKiB() {
  std::lock_guard lock(m_lock);
  return m_peakKiB;
}

MemoryGate& GlobalMemoryGate() {
  static MemoryGate* gate = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t totalKiB = pages > 0 && pageSize > 0
                                 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 1024
                                 : 0;
    return new MemoryGate(std::max<std::uint64_t>(totalKiB / 4, 256 * 1024));
  }();
  return *gate;
}

}  // namespace orv42::crypto
