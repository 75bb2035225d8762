// Argon2's block compression with 256-bit AVX2 registers; this file alone is compiled with -mavx2.
#include "internal/orv42/crypto/argon2_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace orv42::crypto::argon2_internal {

namespace {

// A block is 32 registers of four words. The permutation P works on 16 words seen as a 4x4 matrix held
// in four registers a, b, c, d (one row each): first on its columns, then on its diagonals, which the
// lane rotations of b, c and d line up as columns.

[[gnu::always_inline]] inline __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

[[gnu::always_inline]] inline __m256i rotr24(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                         11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, bytes);
}

[[gnu::always_inline]] inline __m256i rotr16(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                         10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, bytes);
}

[[gnu::always_inline]] inline __m256i rotr63(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// x + y + 2 * lo32(x) * lo32(y), the multiplication that makes the permutation costly in hardware.
[[gnu::always_inline]] inline __m256i blamka(__m256i x, __m256i y) {
  const __m256i product = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(product, product));
}

// The quarter-round on the columns of two independent matrices, interleaved step by step so the two
// dependency chains fill each other's latencies (g++ keeps the order it is given on x86).
[[gnu::always_inline]] inline void quarterRound2(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0, __m256i& a1,
                                                 __m256i& b1, __m256i& c1, __m256i& d1) {
  a0 = blamka(a0, b0);
  a1 = blamka(a1, b1);
  d0 = rotr32(_mm256_xor_si256(d0, a0));
  d1 = rotr32(_mm256_xor_si256(d1, a1));
  c0 = blamka(c0, d0);
  c1 = blamka(c1, d1);
  b0 = rotr24(_mm256_xor_si256(b0, c0));
  b1 = rotr24(_mm256_xor_si256(b1, c1));
  a0 = blamka(a0, b0);
  a1 = blamka(a1, b1);
  d0 = rotr16(_mm256_xor_si256(d0, a0));
  d1 = rotr16(_mm256_xor_si256(d1, a1));
  c0 = blamka(c0, d0);
  c1 = blamka(c1, d1);
  b0 = rotr63(_mm256_xor_si256(b0, c0));
  b1 = rotr63(_mm256_xor_si256(b1, c1));
}

// Rotates rows b, c, d left by 1, 2, 3 words so the diagonals become columns.
[[gnu::always_inline]] inline void diagonalize(__m256i& b, __m256i& c, __m256i& d) {
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
}

[[gnu::always_inline]] inline void undiagonalize(__m256i& b, __m256i& c, __m256i& d) {
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P on two independent 16-word groups.
[[gnu::always_inline]] inline void permute2(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0, __m256i& a1,
                                            __m256i& b1, __m256i& c1, __m256i& d1) {
  quarterRound2(a0, b0, c0, d0, a1, b1, c1, d1);
  diagonalize(b0, c0, d0);
  diagonalize(b1, c1, d1);
  quarterRound2(a0, b0, c0, d0, a1, b1, c1, d1);
  undiagonalize(b0, c0, d0);
  undiagonalize(b1, c1, d1);
}

[[gnu::always_inline]] inline __m256i load(const __m256i* p) { return _mm256_load_si256(p); }
[[gnu::always_inline]] inline void store(__m256i* p, __m256i x) { _mm256_store_si256(p, x); }
[[gnu::always_inline]] inline __m256i xor2(const __m256i* p, const __m256i* q) {
  return _mm256_xor_si256(load(p), load(q));
}
[[gnu::always_inline]] inline __m256i xor3(__m256i x, const __m256i* p, const __m256i* q) {
  return _mm256_xor_si256(x, xor2(p, q));
}

}  // namespace

void FillBlockAvx2(const Block& prev, const Block& ref, Block& next, Block& scratch, bool xorInto,
                   const NextReferenceHint* hint) {
  const __m256i* p = reinterpret_cast<const __m256i*>(prev.v);
  const __m256i* r = reinterpret_cast<const __m256i*>(ref.v);
  __m256i* t = reinterpret_cast<__m256i*>(scratch.v);
  __m256i* n = reinterpret_cast<__m256i*>(next.v);

  // The reference block is usually far away in memory: ask for all of its lines at once instead of
  // waiting for each as the rows reach it.
  for (int line = 0; line < 16; ++line) {
    _mm_prefetch(reinterpret_cast<const char*>(ref.v) + 64 * line, _MM_HINT_T0);
  }

  // Rows: R = prev ^ ref, and P on each 16-word row (registers 4i .. 4i+3), two rows at a time.
  for (int i = 0; i < 32; i += 8) {
    __m256i a0 = xor2(p + i + 0, r + i + 0);
    __m256i b0 = xor2(p + i + 1, r + i + 1);
    __m256i c0 = xor2(p + i + 2, r + i + 2);
    __m256i d0 = xor2(p + i + 3, r + i + 3);
    __m256i a1 = xor2(p + i + 4, r + i + 4);
    __m256i b1 = xor2(p + i + 5, r + i + 5);
    __m256i c1 = xor2(p + i + 6, r + i + 6);
    __m256i d1 = xor2(p + i + 7, r + i + 7);
    permute2(a0, b0, c0, d0, a1, b1, c1, d1);
    store(t + i + 0, a0);
    store(t + i + 1, b0);
    store(t + i + 2, c0);
    store(t + i + 3, d0);
    store(t + i + 4, a1);
    store(t + i + 5, b1);
    store(t + i + 6, c1);
    store(t + i + 7, d1);
  }

  // Columns: column j is the word pairs 2j, 2j+1 of the eight rows. Register m + 4k holds the pairs of
  // columns 2m and 2m+1 in row k, so the 128-bit halves of rows k and k+1 are regrouped into one
  // register per column; then R is added back (and the old block, in the later passes). The first pair
  // of columns holds word 0, and the hint goes out as soon as it is stored.
  auto columnPair = [&](int m) __attribute__((always_inline)) {
    __m256i x0 = load(t + m + 0), x1 = load(t + m + 4), x2 = load(t + m + 8), x3 = load(t + m + 12);
    __m256i x4 = load(t + m + 16), x5 = load(t + m + 20), x6 = load(t + m + 24), x7 = load(t + m + 28);
    __m256i a0 = _mm256_permute2x128_si256(x0, x1, 0x20), a1 = _mm256_permute2x128_si256(x0, x1, 0x31);
    __m256i b0 = _mm256_permute2x128_si256(x2, x3, 0x20), b1 = _mm256_permute2x128_si256(x2, x3, 0x31);
    __m256i c0 = _mm256_permute2x128_si256(x4, x5, 0x20), c1 = _mm256_permute2x128_si256(x4, x5, 0x31);
    __m256i d0 = _mm256_permute2x128_si256(x6, x7, 0x20), d1 = _mm256_permute2x128_si256(x6, x7, 0x31);
    permute2(a0, b0, c0, d0, a1, b1, c1, d1);
    const __m256i out[8] = {
        _mm256_permute2x128_si256(a0, a1, 0x20), _mm256_permute2x128_si256(a0, a1, 0x31),
        _mm256_permute2x128_si256(b0, b1, 0x20), _mm256_permute2x128_si256(b0, b1, 0x31),
        _mm256_permute2x128_si256(c0, c1, 0x20), _mm256_permute2x128_si256(c0, c1, 0x31),
        _mm256_permute2x128_si256(d0, d1, 0x20), _mm256_permute2x128_si256(d0, d1, 0x31),
    };
    for (int k = 0; k < 8; ++k) {
      const int at = m + 4 * k;
      __m256i z = xor3(out[k], p + at, r + at);
      if (xorInto) z = _mm256_xor_si256(z, load(n + at));
      store(n + at, z);
    }
  };
  columnPair(0);
  if (hint != nullptr) hint->fetch(*hint, next.v[0]);
  columnPair(1);
  columnPair(2);
  columnPair(3);
}

}  // namespace orv42::crypto::argon2_internal

#endif  // __x86_64__
