// The two ways an Argon2id run is computed on checked arguments, which the entry in argon2.cpp picks
// between: libargon2 lent the caller's memory, or the own fill driving one of the block kernels.
#pragma once

#include <argon2.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/orv42/crypto/argon2.h"
#include "internal/orv42/crypto/argon2_internal.h"
#include "internal/orv42/support/error.h"

namespace orv42::crypto::argon2_internal {

inline constexpr std::uint32_t kSyncPoints = ARGON2_SYNC_POINTS;  // slices per pass
inline constexpr std::size_t kBlockBytes = sizeof(Block);
static_assert(kBlockBytes == 1024);

// "argon2id: " and libargon2's message for one of its codes: every kernel reports failures in its words.
support::Status Argon2Failure(int code);

// Both take arguments Argon2idInto has already checked (parameters, output length, memory size and
// alignment); memory is exactly Argon2MemoryBytes(params) long and is all zero when they return.

// libargon2 (argon2_ctx, its own threads) computing in memory instead of memory it allocates.
support::Status RunLibargon2(const Argon2Inputs& in, const Argon2Params& params, std::span<std::uint8_t> memory,
                             std::span<std::uint8_t> out);

// The own implementation: H0 and the first blocks, every pass with fill computing the blocks on one
// thread per lane, and the tag.
support::Status RunOwnKernel(FillBlockFn fill, const Argon2Inputs& in, const Argon2Params& params,
                             std::span<std::uint8_t> memory, std::span<std::uint8_t> out);

}  // namespace orv42::crypto::argon2_internal
