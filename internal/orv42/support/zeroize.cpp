// Overwriting memory with zeros in a way the optimiser keeps, and a memory resource built on it.
#include "internal/orv42/support/zeroize.h"

#include <new>

namespace orv42::support {

void Zeroize(void* data, std::size_t size) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
  // The empty asm tells the compiler the memory is read afterwards, in case it sees through the volatile.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void* ZeroingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  return ::operator new(bytes, std::align_val_t(alignment));
}

void ZeroingResource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  Zeroize(p, bytes);
  ::operator delete(p, bytes, std::align_val_t(alignment));
}

}  // namespace orv42::support
