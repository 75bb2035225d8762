// Working memory for Argon2id runs: pooled arenas and the number of runs admitted at once.
#include "internal/orv42/crypto/argon2_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace orv42::crypto {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

std::size_t AdmittedArgon2Runs(unsigned cores, std::uint64_t physicalKiB) {
  const std::size_t byCores = std::max<std::size_t>(1, cores / 2);
  const std::size_t byMemory = std::max<std::uint64_t>(1, physicalKiB / 4 / (kLargestArgon2RunBytes / 1024));
  return std::min(byCores, byMemory);
}


ArenaPool::ArenaPool(std::size_t arenas, std::size_t arenaBytes)
    : m_arenaBytes(arenaBytes), m_arenas(std::max<std::size_t>(arenas, 1)) {}

ArenaPool::~ArenaPool() {
  for (Arena& a : m_arenas) unmap(a);
}

ArenaPool::Lease::Lease(Lease&& other) noexcept
    : m_pool(other.m_pool), m_index(other.m_index), m_memory(other.m_memory) {
  other.m_pool = nullptr;
}

ArenaPool::Lease::~Lease() {
  if (m_pool != nullptr) m_pool->release(m_index);
}

bool ArenaPool::map(Arena& arena, std::size_t bytes) {
  unmap(arena);
  const std::size_t size = roundUp(std::max<std::size_t>(bytes, 1), kHugePage);
  // One spare huge page so the memory can start on a 2 MiB boundary.
  const std::size_t mapped = size + kHugePage;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  auto* base = static_cast<std::uint8_t*>(p);
  auto* aligned = reinterpret_cast<std::uint8_t*>(roundUp(reinterpret_cast<std::uintptr_t>(base), kHugePage));
  // Advice only: each may be unsupported by the kernel, which changes speed, never results.
  // Huge pages cut the cost of faulting the memory in; the arena holds secret-derived blocks
  // between wipes, so it stays out of core dumps and is not copied into a forked child.
  ::madvise(aligned, size, MADV_HUGEPAGE);
  ::madvise(base, mapped, MADV_DONTDUMP);
  ::madvise(base, mapped, MADV_WIPEONFORK);
  arena.base = base;
  arena.mappedSize = mapped;
  arena.memory = aligned;
  arena.size = size;
  m_mappedBytes += size;
  return true;
}

void ArenaPool::unmap(Arena& arena) {
  if (arena.base != nullptr) {
    ::munmap(arena.base, arena.mappedSize);
    m_mappedBytes -= arena.size;
  }
  arena.base = arena.memory = nullptr;
  arena.mappedSize = arena.size = 0;
}

ArenaPool::Lease ArenaPool::Acquire(std::size_t bytes) {
  std::unique_lock lock(m_lock);
  const std::uint64_t ticket = m_nextTicket++;
  auto freeArena = [this] {
    return std::find_if(m_arenas.begin(), m_arenas.end(), [](const Arena& a) { return !a.busy; });
  };
  m_freed.wait(lock, [&] { return ticket == m_serving && freeArena() != m_arenas.end(); });
  ++m_serving;
  // Prefer a free arena that is already large enough, so a small run does not remap a large one.
  auto it = std::find_if(m_arenas.begin(), m_arenas.end(), [&](const Arena& a) { return !a.busy && a.size >= bytes; });
  if (it == m_arenas.end()) it = freeArena();
  it->busy = true;
  const std::size_t index = static_cast<std::size_t>(it - m_arenas.begin());
  lock.unlock();
  m_freed.notify_all();  // the next ticket may find another free arena

  // Mapping happens outside the lock; the arena is ours alone while busy.
  Arena& arena = m_arenas[index];
  if (arena.size < bytes && !map(arena, std::max(bytes, m_arenaBytes))) {
    release(index);
    return Lease(nullptr, index, {});
  }
  return Lease(this, index, {arena.memory, bytes});
}

void ArenaPool::release(std::size_t index) {
  {
    std::lock_guard lock(m_lock);
    m_arenas[index].busy = false;
  }
  m_freed.notify_all();
}

void ArenaPool::Prefault() {
  std::vector<Lease> held;
  held.reserve(m_arenas.size());
  for (std::size_t i = 0; i < m_arenas.size(); ++i) {
    Lease lease = Acquire(m_arenaBytes);
    std::span<std::uint8_t> memory = lease.memory();
    // Writing one byte per page faults it in; the memory holds nothing yet, zero is what it reads.
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t off = 0; off < memory.size(); off += static_cast<std::size_t>(page > 0 ? page : 4096)) {
      reinterpret_cast<volatile std::uint8_t*>(memory.data())[off] = 0;
    }
    held.push_back(std::move(lease));  // holding each until all are done makes Acquire hand out the next one
  }
}

namespace {

// AdmittedArgon2Runs for this machine.
std::size_t admittedRunsHere() {
  static const std::size_t runs = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t physicalKiB =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 1024 : 0;
    return AdmittedArgon2Runs(std::thread::hardware_concurrency(), physicalKiB);
  }();
  return runs;
}

}  // namespace

ArenaPool& GlobalArenaPool() {
  // Never destroyed: a detached prefault or a late run may still hold a lease while the process exits.
  static ArenaPool* pool = new ArenaPool(admittedRunsHere(), kLargestArgon2RunBytes);
  return *pool;
}

}  // namespace orv42::crypto
