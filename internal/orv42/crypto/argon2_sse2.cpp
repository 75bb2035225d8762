// Argon2's block compression with 128-bit SSE2 registers, the x86-64 baseline (no SSSE3 needed).
#include "internal/orv42/crypto/argon2_internal.h"

#if defined(__x86_64__)

#include <emmintrin.h>

namespace orv42::crypto::argon2_internal {

namespace {

// A block is 64 registers of two words. The permutation P works on 16 words seen as a 4x4 matrix, each
// row in two registers: (a0 a1) (b0 b1) (c0 c1) (d0 d1). The quarter-round on its columns is two
// independent chains, one per register half of the rows.

[[gnu::always_inline]] inline __m128i rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

[[gnu::always_inline]] inline __m128i rotr24(__m128i x) {
  return _mm_or_si128(_mm_srli_epi64(x, 24), _mm_slli_epi64(x, 40));
}

// Moves the four 16-bit pieces of each word down by one, two shuffles instead of two shifts and an or.
[[gnu::always_inline]] inline __m128i rotr16(__m128i x) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 3, 2, 1)), _MM_SHUFFLE(0, 3, 2, 1));
}

[[gnu::always_inline]] inline __m128i rotr63(__m128i x) {
  return _mm_or_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}

// x + y + 2 * lo32(x) * lo32(y).
[[gnu::always_inline]] inline __m128i blamka(__m128i x, __m128i y) {
  const __m128i product = _mm_mul_epu32(x, y);
  return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(product, product));
}

[[gnu::always_inline]] inline void quarterRound2(__m128i& a0, __m128i& b0, __m128i& c0, __m128i& d0, __m128i& a1,
                                                 __m128i& b1, __m128i& c1, __m128i& d1) {
  a0 = blamka(a0, b0);
  a1 = blamka(a1, b1);
  d0 = rotr32(_mm_xor_si128(d0, a0));
  d1 = rotr32(_mm_xor_si128(d1, a1));
  c0 = blamka(c0, d0);
  c1 = blamka(c1, d1);
  b0 = rotr24(_mm_xor_si128(b0, c0));
  b1 = rotr24(_mm_xor_si128(b1, c1));
  a0 = blamka(a0, b0);
  a1 = blamka(a1, b1);
  d0 = rotr16(_mm_xor_si128(d0, a0));
  d1 = rotr16(_mm_xor_si128(d1, a1));
  c0 = blamka(c0, d0);
  c1 = blamka(c1, d1);
  b0 = rotr63(_mm_xor_si128(b0, c0));
  b1 = rotr63(_mm_xor_si128(b1, c1));
}

// (x[1], y[0]): the word pair straddling two registers, which SSE2 offers only as a double shuffle.
[[gnu::always_inline]] inline __m128i straddle(__m128i x, __m128i y) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 1));
}

// Rotates row b left by one word, c by two (a swap of its registers) and d by three, so the diagonals
// become columns.
[[gnu::always_inline]] inline void diagonalize(__m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1, __m128i& d0,
                                               __m128i& d1) {
  const __m128i nb0 = straddle(b0, b1), nb1 = straddle(b1, b0);
  const __m128i nd0 = straddle(d1, d0), nd1 = straddle(d0, d1);
  b0 = nb0;
  b1 = nb1;
  const __m128i c = c0;
  c0 = c1;
  c1 = c;
  d0 = nd0;
  d1 = nd1;
}

[[gnu::always_inline]] inline void undiagonalize(__m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1, __m128i& d0,
                                                 __m128i& d1) {
  const __m128i nb0 = straddle(b1, b0), nb1 = straddle(b0, b1);
  const __m128i nd0 = straddle(d0, d1), nd1 = straddle(d1, d0);
  b0 = nb0;
  b1 = nb1;
  const __m128i c = c0;
  c0 = c1;
  c1 = c;
  d0 = nd0;
  d1 = nd1;
}

// P on the 16 words in registers x[0] .. x[7] (in that order of the matrix).
[[gnu::always_inline]] inline void permute(__m128i* x) {
  quarterRound2(x[0], x[2], x[4], x[6], x[1], x[3], x[5], x[7]);
  diagonalize(x[2], x[3], x[4], x[5], x[6], x[7]);
  quarterRound2(x[0], x[2], x[4], x[6], x[1], x[3], x[5], x[7]);
  undiagonalize(x[2], x[3], x[4], x[5], x[6], x[7]);
}

}  // namespace

void FillBlockSse2(const Block& prev, const Block& ref, Block& next, Block& scratch, bool xorInto,
                   const NextReferenceHint* hint) {
  const __m128i* p = reinterpret_cast<const __m128i*>(prev.v);
  const __m128i* r = reinterpret_cast<const __m128i*>(ref.v);
  __m128i* t = reinterpret_cast<__m128i*>(scratch.v);
  __m128i* n = reinterpret_cast<__m128i*>(next.v);

  // The reference block is usually far away in memory: ask for all of its lines at once.
  for (int line = 0; line < 16; ++line) {
    _mm_prefetch(reinterpret_cast<const char*>(ref.v) + 64 * line, _MM_HINT_T0);
  }

  // Rows: R = prev ^ ref, and P on each 16-word row (registers 8i .. 8i+7).
  for (int i = 0; i < 64; i += 8) {
    __m128i x[8];
    for (int k = 0; k < 8; ++k) x[k] = _mm_xor_si128(_mm_load_si128(p + i + k), _mm_load_si128(r + i + k));
    permute(x);
    for (int k = 0; k < 8; ++k) _mm_store_si128(t + i + k, x[k]);
  }

  // Columns: column j is register j of each row (registers j + 8k); then R is added back (and the old
  // block, in the later passes). Column 0 holds word 0, and the hint goes out as soon as it is stored.
  auto column = [&](int j) __attribute__((always_inline)) {
    __m128i x[8];
    for (int k = 0; k < 8; ++k) x[k] = _mm_load_si128(t + j + 8 * k);
    permute(x);
    for (int k = 0; k < 8; ++k) {
      const int at = j + 8 * k;
      __m128i z = _mm_xor_si128(x[k], _mm_xor_si128(_mm_load_si128(p + at), _mm_load_si128(r + at)));
      if (xorInto) z = _mm_xor_si128(z, _mm_load_si128(n + at));
      _mm_store_si128(n + at, z);
    }
  };
  column(0);
  if (hint != nullptr) hint->fetch(*hint, next.v[0]);
  for (int j = 1; j < 8; ++j) column(j);
}

}  // namespace orv42::crypto::argon2_internal

#endif  // __x86_64__
