// Argon2id (version 0x13) on caller-supplied memory: Blake2b, the block schedule, lane threads, kernel
// choice, and libargon2 run on the same memory.
#include "internal/orv42/crypto/argon2.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/orv42/crypto/argon2_internal.h"

namespace orv42::crypto {

namespace argon2_internal {

namespace {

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

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Incremental unkeyed Blake2b with a digest length of 1 to 64 bytes; wipes its state when destroyed.
class Blake2bState {
 public:
  explicit Blake2bState(std::size_t outLen) : m_outLen(outLen) {
    assert(outLen >= 1 && outLen <= kBlake2bMaxOut);
    std::memcpy(m_h, kBlake2bIv, sizeof m_h);
    // Parameter block: digest length, no key, fanout 1, depth 1; everything else zero.
    m_h[0] ^= 0x01010000u ^ static_cast<std::uint64_t>(outLen);
  }
  Blake2bState(const Blake2bState&) = delete;
  Blake2bState& operator=(const Blake2bState&) = delete;
  ~Blake2bState() { OPENSSL_cleanse(this, sizeof *this); }

  void update(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      // The last block is compressed by final() with the last-block flag, so a full buffer waits for
      // more input before it is compressed.
      if (m_bufLen == kBlake2bBlockBytes) {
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
    addToCounter(m_bufLen);
    std::memset(m_buf + m_bufLen, 0, kBlake2bBlockBytes - m_bufLen);
    compress(m_buf, true);
    for (std::size_t i = 0; i < m_outLen; ++i) out[i] = static_cast<std::uint8_t>(m_h[i / 8] >> (8 * (i % 8)));
  }

 private:
  void addToCounter(std::size_t n) {
    m_t[0] += n;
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
      mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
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

}  // namespace argon2_internal

namespace {

using argon2_internal::Block;
using argon2_internal::FillBlockFn;

constexpr std::uint32_t kSyncPoints = ARGON2_SYNC_POINTS;  // slices per pass
constexpr std::uint32_t kAddressesPerBlock = 128;
constexpr std::uint32_t kArgon2idType = 2;
constexpr std::size_t kBlockBytes = sizeof(Block);
static_assert(kBlockBytes == 1024);

support::Status failCode(int code) {
  return support::Fail(std::string("argon2id: ") + argon2_error_message(code));
}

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

// ---- libargon2 on the caller's memory ----------------------------------------------------------------

// libargon2's allocation callbacks take no user pointer, so the memory to lend is published to them
// through a thread-local: argon2_ctx calls both callbacks on the thread that called it.
struct LentMemory {
  std::uint8_t* data;
  std::size_t size;
  bool lent = false;
  bool returned = false;
};

thread_local LentMemory* t_lentMemory = nullptr;

int lendMemory(std::uint8_t** memory, std::size_t bytes) {
  LentMemory* lent = t_lentMemory;
  if (lent == nullptr || lent->lent || bytes > lent->size) {
    *memory = nullptr;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  lent->lent = true;
  *memory = lent->data;
  return ARGON2_OK;
}

// libargon2 has already wiped the memory when it hands it back; it stays the caller's, so nothing is freed.
void takeMemoryBack(std::uint8_t* memory, std::size_t) {
  LentMemory* lent = t_lentMemory;
  if (lent != nullptr && memory == lent->data) lent->returned = true;
}

support::Status runLibargon2(const Argon2Inputs& in, const Argon2Params& params, std::span<std::uint8_t> memory,
                             std::span<std::uint8_t> out) {
  // libargon2 wants non-const pointers; without ARGON2_FLAG_CLEAR_PASSWORD/SECRET it only reads them.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(in.associatedData.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associatedData.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = lendMemory;
  ctx.free_cbk = takeMemoryBack;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  LentMemory lent{memory.data(), memory.size()};
  LentMemory* const outer = std::exchange(t_lentMemory, &lent);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  t_lentMemory = outer;
  // libargon2 returns the memory (wiped) only on success; after a failure mid-run it is still dirty.
  if (lent.lent && !lent.returned) OPENSSL_cleanse(memory.data(), memory.size());
  if (rc != ARGON2_OK) return failCode(rc);
  return {};
}

// ---- The own kernels ---------------------------------------------------------------------------------

#if defined(__x86_64__)

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// H' of the concatenated parts into out: Blake2b of the length and the parts when out fits one digest,
// otherwise a chain of 64-byte digests of which each contributes its first half, and a last digest of
// whatever length remains.
void hashLong(std::span<std::uint8_t> out, std::initializer_list<Bytes> parts) {
  std::uint8_t length[4];
  store32(length, static_cast<std::uint32_t>(out.size()));
  if (out.size() <= argon2_internal::kBlake2bMaxOut) {
    argon2_internal::Blake2bState state(out.size());
    state.update(length);
    for (Bytes part : parts) state.update(part);
    state.final(out);
    return;
  }
  std::uint8_t digest[64];
  std::uint8_t chained[64];
  {
    argon2_internal::Blake2bState state(64);
    state.update(length);
    for (Bytes part : parts) state.update(part);
    state.final(digest);
  }
  std::memcpy(out.data(), digest, 32);
  std::size_t done = 32;
  while (out.size() - done > 64) {
    std::memcpy(chained, digest, 64);
    argon2_internal::Blake2b(chained, digest);
    std::memcpy(out.data() + done, digest, 32);
    done += 32;
  }
  std::memcpy(chained, digest, 64);
  argon2_internal::Blake2b(chained, out.subspan(done));
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(chained, sizeof chained);
}

std::span<std::uint8_t> bytesOf(Block& block) {
  return {reinterpret_cast<std::uint8_t*>(block.v), kBlockBytes};
}

// Shapes of one run. Lane l's blocks are memory[l * laneLength .. (l + 1) * laneLength).
struct Layout {
  Block* memory;
  std::uint32_t passes;
  std::uint32_t lanes;
  std::uint32_t memoryBlocks;
  std::uint32_t laneLength;
  std::uint32_t segmentLength;
  FillBlockFn fill;
};

// Blocks a kernel may leave in its stack frame, overwritten by a frame at least as deep: called from the
// same function that called the kernel, this frame lies where the kernel's did.
[[gnu::noinline]] void scrubStack() {
  alignas(64) std::uint8_t pad[8192];
  OPENSSL_cleanse(pad, sizeof pad);
}

// The position in lane refLane of the block that block `index` of the segment (pass, slice) refers to,
// from the 32 low bits of its pseudo-random word. The reference set is every block of that lane already
// finished and not being overwritten this pass, except the block just before the current one; in another
// lane nothing of the current slice (still being written) and, at a segment's first block, also not the
// last block before the slice.
std::uint32_t referenceIndex(const Layout& layout, std::uint32_t pass, std::uint32_t slice, std::uint32_t index,
                             std::uint32_t pseudoRandom, bool sameLane) {
  std::uint32_t areaSize;
  if (pass == 0) {
    if (slice == 0) {
      areaSize = index - 1;
    } else if (sameLane) {
      areaSize = slice * layout.segmentLength + index - 1;
    } else {
      areaSize = slice * layout.segmentLength - (index == 0 ? 1 : 0);
    }
  } else {
    const std::uint32_t finished = layout.laneLength - layout.segmentLength;
    areaSize = sameLane ? finished + index - 1 : finished - (index == 0 ? 1 : 0);
  }
  // Squaring the word biases the choice toward the most recent blocks of the area.
  std::uint64_t relative = pseudoRandom;
  relative = (relative * relative) >> 32;
  relative = areaSize - 1 - ((std::uint64_t{areaSize} * relative) >> 32);
  // From the second pass on, the area starts right after the slice being written, wrapping around.
  const std::uint32_t start = (pass == 0 || slice == kSyncPoints - 1) ? 0 : (slice + 1) * layout.segmentLength;
  return static_cast<std::uint32_t>((start + relative) % layout.laneLength);
}

// The block that block `index` of the segment (pass, slice) of lane `lane` refers to: in the lane the
// high half of its pseudo-random word picks (its own lane throughout the first slice of the first pass),
// at the position referenceIndex gives.
const Block& referenceBlock(const Layout& layout, std::uint32_t pass, std::uint32_t slice, std::uint32_t lane,
                            std::uint32_t index, std::uint64_t pseudoRandom) {
  // Nothing in other lanes is finished while the first slice of the first pass is written.
  const std::uint32_t refLane =
      (pass == 0 && slice == 0) ? lane : static_cast<std::uint32_t>((pseudoRandom >> 32) % layout.lanes);
  const std::uint32_t refIndex =
      referenceIndex(layout, pass, slice, index, static_cast<std::uint32_t>(pseudoRandom), refLane == lane);
  return layout.memory[std::size_t{refLane} * layout.laneLength + refIndex];
}

void prefetchBlock(const Block& block) {
  for (std::size_t line = 0; line < sizeof(Block); line += 64) {
    __builtin_prefetch(reinterpret_cast<const char*>(block.v) + line);
  }
}

// In the data-dependent segments a block's first word picks the next block's reference.
struct SegmentHint : argon2_internal::NextReferenceHint {
  const Layout* layout;
  std::uint32_t pass;
  std::uint32_t slice;
  std::uint32_t lane;
  std::uint32_t nextIndex;
};

void fetchNextReference(const argon2_internal::NextReferenceHint& hint, std::uint64_t firstWord) {
  const auto& segment = static_cast<const SegmentHint&>(hint);
  prefetchBlock(
      referenceBlock(*segment.layout, segment.pass, segment.slice, segment.lane, segment.nextIndex, firstWord));
}

// Fills one segment: slice `slice` of lane `lane` in pass `pass`. Runs concurrently with the same slice of
// the other lanes; it writes only its own segment and reads other lanes only in finished slices.
void fillSegment(const Layout& layout, std::uint32_t pass, std::uint32_t lane, std::uint32_t slice) {
  alignas(64) Block scratch;
  alignas(64) Block zero{};
  alignas(64) Block input{};
  alignas(64) Block address{};
  alignas(64) Block half;

  // The first two slices of the first pass take their references from a counter-driven generator, so
  // the memory access pattern there does not depend on the password.
  const bool independent = pass == 0 && slice < 2;
  auto nextAddresses = [&] {
    ++input.v[6];
    layout.fill(zero, input, half, scratch, false, nullptr);
    layout.fill(zero, half, address, scratch, false, nullptr);
  };
  if (independent) {
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = layout.memoryBlocks;
    input.v[4] = layout.passes;
    input.v[5] = kArgon2idType;
  }

  // The first two blocks of each lane come from H0.
  std::uint32_t first = 0;
  if (pass == 0 && slice == 0) {
    first = 2;
    if (independent) nextAddresses();
  }

  Block* const laneStart = layout.memory + std::size_t{lane} * layout.laneLength;
  const bool xorInto = pass != 0;
  SegmentHint hint{};
  hint.fetch = fetchNextReference;
  hint.layout = &layout;
  hint.pass = pass;
  hint.slice = slice;
  hint.lane = lane;
  for (std::uint32_t index = first; index < layout.segmentLength; ++index) {
    const std::uint32_t column = slice * layout.segmentLength + index;
    // The block before the lane's first is its last (from the previous pass).
    const Block& prev = laneStart[column == 0 ? layout.laneLength - 1 : column - 1];
    std::uint64_t pseudoRandom;
    if (independent) {
      if (index % kAddressesPerBlock == 0) nextAddresses();
      pseudoRandom = address.v[index % kAddressesPerBlock];
    } else {
      pseudoRandom = prev.v[0];
    }
    const Block& ref = referenceBlock(layout, pass, slice, lane, index, pseudoRandom);
    // Fetching the next reference early hides most of its latency: from the address block right away,
    // or through the kernel once this block's first word is known.
    const argon2_internal::NextReferenceHint* nextHint = nullptr;
    const std::uint32_t nextIndex = index + 1;
    if (nextIndex < layout.segmentLength) {
      if (!independent) {
        hint.nextIndex = nextIndex;
        nextHint = &hint;
      } else if (nextIndex % kAddressesPerBlock != 0) {
        prefetchBlock(referenceBlock(layout, pass, slice, lane, nextIndex, address.v[nextIndex % kAddressesPerBlock]));
      }
    }
    layout.fill(prev, ref, laneStart[column], scratch, xorInto, nextHint);
  }

  OPENSSL_cleanse(&scratch, sizeof scratch);
  OPENSSL_cleanse(&half, sizeof half);
  OPENSSL_cleanse(&address, sizeof address);
  scrubStack();
}

// All passes: within a slice the lanes run concurrently, the caller's thread taking lane 0; the slice
// ends when every lane has finished it (the joins order its writes before the next slice's reads).
support::Status fillMemory(const Layout& layout) {
  for (std::uint32_t pass = 0; pass < layout.passes; ++pass) {
    for (std::uint32_t slice = 0; slice < kSyncPoints; ++slice) {
      if (layout.lanes == 1) {
        fillSegment(layout, pass, 0, slice);
        continue;
      }
      try {
        std::vector<std::jthread> workers;
        workers.reserve(layout.lanes - 1);
        for (std::uint32_t lane = 1; lane < layout.lanes; ++lane) {
          workers.emplace_back(fillSegment, std::cref(layout), pass, lane, slice);
        }
        fillSegment(layout, pass, 0, slice);
      } catch (const std::exception&) {
        // The threads already started are joined by the vector's destructor before we get here.
        return failCode(ARGON2_THREAD_FAIL);
      }
    }
  }
  return {};
}

support::Status runOwnKernel(FillBlockFn fill, const Argon2Inputs& in, const Argon2Params& params,
                             std::span<std::uint8_t> memory, std::span<std::uint8_t> out) {
  Layout layout{};
  layout.memory = reinterpret_cast<Block*>(memory.data());
  layout.passes = params.passes;
  layout.lanes = params.lanes;
  layout.memoryBlocks = static_cast<std::uint32_t>(memory.size() / kBlockBytes);
  layout.laneLength = layout.memoryBlocks / params.lanes;
  layout.segmentLength = layout.laneLength / kSyncPoints;
  layout.fill = fill;

  // H0 over the parameters and the length-prefixed inputs; the memory size is the one asked for, before
  // rounding. seed = H0 || column || lane feeds the first two blocks of every lane.
  std::uint8_t seed[72];
  {
    std::uint8_t header[6 * 4];
    const std::uint32_t words[6] = {params.lanes, static_cast<std::uint32_t>(out.size()), params.memoryKiB,
                                    params.passes, ARGON2_VERSION_13, kArgon2idType};
    for (int i = 0; i < 6; ++i) store32(header + 4 * i, words[i]);
    argon2_internal::Blake2bState h0(64);
    h0.update(header);
    for (Bytes part : {in.password, in.salt, in.secret, in.associatedData}) {
      std::uint8_t length[4];
      store32(length, static_cast<std::uint32_t>(part.size()));
      h0.update(length);
      h0.update(part);
    }
    h0.final(std::span<std::uint8_t>(seed, 64));
  }
  for (std::uint32_t lane = 0; lane < params.lanes; ++lane) {
    Block* laneStart = layout.memory + std::size_t{lane} * layout.laneLength;
    store32(seed + 68, lane);
    for (std::uint32_t column = 0; column < 2; ++column) {
      store32(seed + 64, column);
      hashLong(bytesOf(laneStart[column]), {Bytes(seed, sizeof seed)});
    }
  }
  OPENSSL_cleanse(seed, sizeof seed);

  support::Status status = fillMemory(layout);
  if (status) {
    // The tag is H' of the XOR of every lane's last block.
    alignas(64) Block last = layout.memory[layout.laneLength - 1];
    for (std::uint32_t lane = 1; lane < params.lanes; ++lane) {
      const Block& other = layout.memory[std::size_t{lane} * layout.laneLength + layout.laneLength - 1];
      for (std::size_t i = 0; i < std::size(last.v); ++i) last.v[i] ^= other.v[i];
    }
    hashLong(out, {bytesOf(last)});
    OPENSSL_cleanse(&last, sizeof last);
  }
  OPENSSL_cleanse(memory.data(), memory.size());
  return status;
}

#endif  // __x86_64__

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
    if (const int rc = checkParameters(in, params, out.size()); rc != ARGON2_OK) return failCode(rc);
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
      case Argon2Kernel::Libargon2: return runLibargon2(in, params, used, out);
#if defined(__x86_64__)
      case Argon2Kernel::Sse2: return runOwnKernel(argon2_internal::FillBlockSse2, in, params, used, out);
      case Argon2Kernel::Avx2: return runOwnKernel(argon2_internal::FillBlockAvx2, in, params, used, out);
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
