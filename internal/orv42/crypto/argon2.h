// Argon2id (version 0x13) on working memory the caller supplies: own AVX2 and SSE2 kernels, or libargon2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"

namespace orv42::crypto {

// Who computes the blocks. All give the same bytes; they differ only in speed and availability.
enum class Argon2Kernel { Libargon2, Sse2, Avx2 };

// Libargon2 always; Sse2 on x86-64; Avx2 on x86-64 processors (and systems) with AVX2.
bool Argon2KernelSupported(Argon2Kernel kernel);
// The fastest supported kernel, decided once per process.
Argon2Kernel BestArgon2Kernel();
// "libargon2", "sse2" or "avx2".
std::string_view Argon2KernelName(Argon2Kernel kernel);

struct Argon2Inputs {
  Bytes password;
  Bytes salt;
  Bytes secret = {};
  Bytes associatedData = {};
};

// The working memory in bytes an Argon2id run with these parameters uses: the memory in 1 KiB blocks,
// raised to 8 blocks per lane and rounded down to a multiple of 4 blocks per lane (as libargon2 does).
// 0 when params.lanes is 0.
std::size_t Argon2MemoryBytes(const Argon2Params& params);

// Argon2id v1.3 of the inputs into out, using memory as the working memory.
//  - out.size() is the tag length and must equal params.outLen (a mismatch is an error).
//  - memory must hold at least Argon2MemoryBytes(params) bytes and start on a 64-byte boundary; only that
//    many bytes at its start are used. They are all zero when the call returns, also when it fails after
//    the run started; a call refused before it starts writes nothing.
//  - The lanes run on params.lanes threads; the call returns when they have all finished.
//  - Calls on different memory may run concurrently from any number of threads.
// Errors, all prefixed "argon2id: ": libargon2's own message (argon2_error_message) for parameters
// libargon2 refuses, checked the same way for every kernel; an unsupported kernel; memory too small or
// misaligned; an output length other than params.outLen; "Threads failure" when a thread cannot start.
// On any error out is zeroed.
support::Status Argon2idInto(Argon2Kernel kernel, const Argon2Inputs& in, const Argon2Params& params,
                             std::span<std::uint8_t> memory, std::span<std::uint8_t> out);

}  // namespace orv42::crypto
