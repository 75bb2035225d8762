// Which Argon2id kernels this processor runs, and the fastest of them.
#include "internal/orv42/crypto/argon2.h"

namespace orv42::crypto {

namespace {

bool avx2Available() {
#if defined(__x86_64__)
  // libgcc's check includes the operating system's support for the 256-bit register state.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace

bool Argon2KernelSupported(Argon2Kernel kernel) {
  switch (kernel) {
    case Argon2Kernel::Libargon2: return true;
#if defined(__x86_64__)
    case Argon2Kernel::Sse2: return true;
#else
    case Argon2Kernel::Sse2: return false;
#endif
    case Argon2Kernel::Avx2: return avx2Available();
  }
  return false;
}

Argon2Kernel BestArgon2Kernel() {
  static const Argon2Kernel best = [] {
    if (Argon2KernelSupported(Argon2Kernel::Avx2)) return Argon2Kernel::Avx2;
    if (Argon2KernelSupported(Argon2Kernel::Sse2)) return Argon2Kernel::Sse2;
    return Argon2Kernel::Libargon2;
  }();
  return best;
}

std::string_view Argon2KernelName(Argon2Kernel kernel) {
  switch (kernel) {
    case Argon2Kernel::Libargon2: return "libargon2";
    case Argon2Kernel::Sse2: return "sse2";
    case Argon2Kernel::Avx2: return "avx2";
  }
  return "unknown";
}

}  // namespace orv42::crypto
