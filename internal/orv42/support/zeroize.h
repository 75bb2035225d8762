// Overwriting memory with zeros in a way the optimiser keeps, for modules that do not link the crypto
// library, and a memory resource that wipes every block it hands back.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace orv42::support {

// Writes size zero bytes at data through a volatile pointer, so the stores survive even when the
// memory is freed right afterwards.
void Zeroize(void* data, std::size_t size) noexcept;

// Allocates from the global heap and zeroes each block before freeing it. Containers that may hold
// secrets (a parsed request body, for instance) use it so nothing is left behind in freed memory.
class ZeroingResource final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace orv42::support
