// Argon2id (version 0x13) on caller-supplied memory: the public entry checks the arguments the same way
// for every kernel, then hands the run to libargon2 (argon2_libargon2.cpp) or to the own fill
// (argon2_fill.cpp) with the SSE2 or AVX2 block kernel. argon2_cpu.cpp decides which kernels run here.
#include "internal/orv42/crypto/argon2.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal/orv42/crypto/argon2_internal.h"
#include "internal/orv42/crypto/argon2_run.h"

namespace orv42::crypto {

namespace {

using argon2_internal::Argon2Failure;
using argon2_internal::Block;
using argon2_internal::kBlockBytes;
using argon2_internal::kSyncPoints;
using argon2_internal::RunLibargon2;
using argon2_internal::RunOwnKernel;

// The parameter checks of libargon2 in its order, so every kernel refuses the same inputs with the same
// message. The thread count is the lane count here, so its own limits follow from the lanes'.
int checkParameters(const Argon2Inputs& in, const Argon2Params& params, std::size_t outLen) {
  if (outLen < ARGON2_MIN_OUTLEN) return ARGON2_OUTPUT_TOO_SHORT;
  if (outLen > ARGON2_MAX_OUTLEN) return ARGON2_OUTPUT_TOO_LONG;
  if (in.password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
  if (in.salt.size() < ARGON2_MIN_SALT_LENGTH) return ARGON2_SALT_TOO_SHORT;
  if (in.salt.size() > ARGON2_MAX_SALT_LENGTH) return ARGON2_SALT_TOO_LONG;
  if (in.secret.size() > ARGON2_MAX_SECRET) return ARGON2_SECRET_TOO_LONG;
  if (in.associatedData.size() > ARGON2_MAX_AD_LENGTH) return ARGON2_AD_TOO_LONG;
  const std::uint64_t memory = params.memoryKiB;
  if (memory < ARGON2_MIN_MEMORY) return ARGON2_MEMORY_TOO_LITTLE;
  if (memory > ARGON2_MAX_MEMORY) return ARGON2_MEMORY_TOO_MUCH;
  // 32-bit arithmetic as in libargon2, whose product wraps for absurd lane counts (refused just below).
  const std::uint32_t leastForLanes = 2 * kSyncPoints * params.lanes;
  if (params.memoryKiB < leastForLanes) return ARGON2_MEMORY_TOO_LITTLE;
  if (params.passes < ARGON2_MIN_TIME) return ARGON2_TIME_TOO_SMALL;
  if (params.lanes < ARGON2_MIN_LANES) return ARGON2_LANES_TOO_FEW;
  if (params.lanes > ARGON2_MAX_LANES) return ARGON2_LANES_TOO_MANY;
  return ARGON2_OK;
}

}  // namespace

std::size_t Argon2MemoryBytes(const Argon2Params& params) {
  if (params.lanes == 0) return 0;
  const std::uint64_t perSlice = std::uint64_t{kSyncPoints} * params.lanes;
  std::uint64_t blocks = std::max<std::uint64_t>(params.memoryKiB, 2 * perSlice);
  blocks -= blocks % perSlice;
  return static_cast<std::size_t>(blocks * kBlockBytes);
}

support::Status Argon2idInto(Argon2Kernel kernel, const Argon2Inputs& in, const Argon2Params& params,
                             std::span<std::uint8_t> memory, std::span<std::uint8_t> out) {
  support::Status status = [&]() -> support::Status {
    if (out.size() != params.outLen) {
      return support::Fail("argon2id: the output is " + std::to_string(out.size()) +
                           " bytes but the parameters ask for " + std::to_string(params.outLen));
    }
    if (const int rc = checkParameters(in, params, out.size()); rc != ARGON2_OK) return Argon2Failure(rc);
    if (!Argon2KernelSupported(kernel)) {
      return support::Fail("argon2id: the " + std::string(Argon2KernelName(kernel)) +
                           " kernel is not supported on this processor");
    }
    const std::size_t needed = Argon2MemoryBytes(params);
    if (memory.size() < needed) {
      return support::Fail("argon2id: the working memory is " + std::to_string(memory.size()) +
                           " bytes but the parameters need " + std::to_string(needed));
    }
    if (reinterpret_cast<std::uintptr_t>(memory.data()) % alignof(Block) != 0) {
      return support::Fail("argon2id: the working memory is not aligned to 64 bytes");
    }
    const std::span<std::uint8_t> used = memory.first(needed);
    switch (kernel) {
      case Argon2Kernel::Libargon2: return RunLibargon2(in, params, used, out);
#if defined(__x86_64__)
      case Argon2Kernel::Sse2: return RunOwnKernel(argon2_internal::FillBlockSse2, in, params, used, out);
      case Argon2Kernel::Avx2: return RunOwnKernel(argon2_internal::FillBlockAvx2, in, params, used, out);
#else
      case Argon2Kernel::Sse2:
      case Argon2Kernel::Avx2: break;
#endif
    }
    return support::Fail("argon2id: unknown kernel");
  }();
  if (!status && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
  return status;
}

}  // namespace orv42::crypto
