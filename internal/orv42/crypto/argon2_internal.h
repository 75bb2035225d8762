// The block and the block kernels' interface of the own Argon2id, shared by the fill (argon2_fill.cpp),
// the SIMD kernel files and the entry (argon2.cpp).
#pragma once

// Kept free of inline functions and library headers on purpose: the AVX2 kernel file includes it and is
// compiled with -mavx2, and any inline function instantiated there could be picked by the linker for
// callers on processors without AVX2.

#include <cstddef>
#include <cstdint>

namespace orv42::crypto::argon2_internal {

// One block of working memory: 128 64-bit words, little-endian in memory (x86-64 only for the kernels).
struct alignas(64) Block {
  std::uint64_t v[128];
};

// Where the block after the one being written takes its reference from follows from that block's first
// word, which is final well before the rest of the block. A kernel calls fetch with it at that moment,
// so the reference (a far-away read that costs more than the compression itself) is on its way while
// the kernel finishes.
struct NextReferenceHint {
  void (*fetch)(const NextReferenceHint& self, std::uint64_t firstWord);
};

// The compression G of two blocks: next = G(prev, ref), or next ^= G(prev, ref) with xorInto (every pass
// after the first). scratch receives intermediate state and is the caller's to wipe. next and scratch
// must not overlap each other or the inputs. hint may be null.
using FillBlockFn = void (*)(const Block& prev, const Block& ref, Block& next, Block& scratch, bool xorInto,
                             const NextReferenceHint* hint);

#if defined(__x86_64__)
// 128-bit registers; SSE2 is part of every x86-64 processor.
void FillBlockSse2(const Block& prev, const Block& ref, Block& next, Block& scratch, bool xorInto,
                   const NextReferenceHint* hint);
// 256-bit registers; only to be called when the processor has AVX2.
void FillBlockAvx2(const Block& prev, const Block& ref, Block& next, Block& scratch, bool xorInto,
                   const NextReferenceHint* hint);
#endif

}  // namespace orv42::crypto::argon2_internal
