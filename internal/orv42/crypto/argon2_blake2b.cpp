// Blake2b (RFC 7693, unkeyed) and Argon2's variable-length hash H' built on it. Only the hashing before
// and after the block fill runs here, so the code is plain and portable rather than fast.
#include "internal/orv42/crypto/argon2_blake2b.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>

namespace orv42::crypto::argon2_internal {

namespace {

// Turns byte spans into digests through one buffered state object: input collects in a 128-byte
// buffer, full buffers are compressed into eight chained words, and the digest is read from those
// words at the end. A state takes its digest length when constructed, then any number of update
// calls, then a single final call. The free functions each build their own states on the stack, so
// calls share nothing but constant tables. The long hash chains such digests, feeding each one
// into the next.
constexpr std::uint64_t kBlake2bIv[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// The message word schedule of the twelve rounds (the last two repeat the first two).
constexpr std::uint8_t kBlake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr std::size_t kBlake2bBlockBytes = 128;
constexpr std::size_t kBlake2bMaxOut = 64;

// Building the value from the highest byte down reads little-endian on any host and needs no
// alignment: bytes 01 02 followed by six zeros give 0x0201.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Incremental unkeyed Blake2b with a digest length of 1 to 64 bytes; wipes its state when destroyed.
class Blake2bState {
 public:
  // The digest length enters the starting state, so a 32-byte digest is not a prefix of the
  // 64-byte one. For 64 bytes the first word is XORed with 0x01010040.
  explicit Blake2bState(std::size_t outLen) : m_outLen(outLen) {
    assert(outLen >= 1 && outLen <= kBlake2bMaxOut);
    std::memcpy(m_h, kBlake2bIv, sizeof m_h);
    // Parameter block: digest length, no key, fanout 1, depth 1; everything else zero.
    m_h[0] ^= 0x01010000u ^ static_cast<std::uint64_t>(outLen);
  }
  Blake2bState(const Blake2bState&) = delete;
  Blake2bState& operator=(const Blake2bState&) = delete;
  // A plain memset on a dying object could be optimized away; OPENSSL_cleanse is not.
  ~Blake2bState() { OPENSSL_cleanse(this, sizeof *this); }

  // 200 bytes into a fresh state fill the buffer with 128, compress them on the second turn and
  // leave 72 waiting. Exactly 128 bytes stay uncompressed.
  void update(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      // The last block is compressed by final() with the last-block flag, so a full buffer waits for
      // more input before it is compressed.
      if (m_bufLen == kBlake2bBlockBytes) {
        // Counted before compressing, because compress mixes in the total that includes this
        // block.
        addToCounter(kBlake2bBlockBytes);
        compress(m_buf, false);
        m_bufLen = 0;
      }
      const std::size_t take = std::min(kBlake2bBlockBytes - m_bufLen, data.size());
      std::memcpy(m_buf + m_bufLen, data.data(), take);
      m_bufLen += take;
      data = data.subspan(take);
    }
  }

  void final(std::span<std::uint8_t> out) {
    assert(out.size() == m_outLen);
    // Only real bytes are counted, not the zero padding, so messages that differ just in trailing
    // zeros get different digests. Empty input compresses one zero block with a count of 0.
    addToCounter(m_bufLen);
    std::memset(m_buf + m_bufLen, 0, kBlake2bBlockBytes - m_bufLen);
    compress(m_buf, true);
    for (std::size_t i = 0; i < m_outLen; ++i) out[i] = static_cast<std::uint8_t>(m_h[i / 8] >> (8 * (i % 8)));
  }

 private:
  void addToCounter(std::size_t n) {
    m_t[0] += n;
    // An unsigned sum smaller than its addend has wrapped, so the carry goes into the high word.
    if (m_t[0] < n) ++m_t[1];
  }

  static void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 63);
  }

  void compress(const std::uint8_t* block, bool last) {
    std::uint64_t m[16];
    std::uint64_t v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
      v[i] = m_h[i];
      v[i + 8] = kBlake2bIv[i];
    }
    v[12] ^= m_t[0];
    v[13] ^= m_t[1];
    if (last) v[14] = ~v[14];
    for (const auto& s : kBlake2bSigma) {
      mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      // The first four mixes work on the columns of the 4x4 state, these four on its diagonals,
      // using the columns' results.
      mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Folding the old chaining value back in keeps the step from being run backwards from its
    // output.
    for (int i = 0; i < 8; ++i) m_h[i] ^= v[i] ^ v[i + 8];
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(v, sizeof v);
  }

  std::uint64_t m_h[8];
  std::uint64_t m_t[2] = {0, 0};
  std::uint8_t m_buf[kBlake2bBlockBytes];
  std::size_t m_bufLen = 0;
  std::size_t m_outLen;
};
}  // namespace

void Blake2b(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Blake2bState state(out.size());
  state.update(data);
  state.final(out);
}

// Part boundaries leave no trace: "ab", "c" and "a", "bc" hash alike. A caller that must tell them
// apart hashes the lengths too, as RunOwnKernel does.
void Blake2bOfParts(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
  Blake2bState state(out.size());
  for (std::span<const std::uint8_t> part : parts) state.update(part);
  state.final(out);
}

void Blake2bLong(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
  std::uint8_t length[4];
  StoreLe32(length, static_cast<std::uint32_t>(out.size()));
  if (out.size() <= kBlake2bMaxOut) {
    Blake2bState state(out.size());
    state.update(length);
    for (std::span<const std::uint8_t> part : parts) state.update(part);
    state.final(out);
    return;
  }
  std::uint8_t digest[64];
  std::uint8_t chained[64];
  {
    Blake2bState state(64);
    state.update(length);
    for (std::span<const std::uint8_t> part : parts) state.update(part);
    state.final(digest);
  }
  std::memcpy(out.data(), digest, 32);
  std::size_t done = 32;
  // Stops with 33 to 64 bytes left. For a 1024-byte block it runs 29 times, reaching 960, and the
  // last digest supplies 64; for 65 bytes it never runs and the last digest supplies 33.
  while (out.size() - done > 64) {
    std::memcpy(chained, digest, 64);
    Blake2b(chained, digest);
    std::memcpy(out.data() + done, digest, 32);
    done += 32;
  }
  std::memcpy(chained, digest, 64);
  Blake2b(chained, out.subspan(done));
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(chained, sizeof chained);
}

}  // namespace orv42::crypto::argon2_internal
