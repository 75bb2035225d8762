// The own Argon2id run: H0 and the first blocks of each lane, the order in which blocks are filled and
// where each takes its reference from, one thread per lane within a slice, and the tag. The block
// compression itself is a kernel's (argon2_sse2.cpp, argon2_avx2.cpp).
#include "internal/orv42/crypto/argon2_run.h"

#include <openssl/crypto.h>

#include <exception>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "internal/orv42/crypto/argon2_blake2b.h"

namespace orv42::crypto::argon2_internal {

namespace {

constexpr std::uint32_t kAddressesPerBlock = 128;
constexpr std::uint32_t kArgon2idType = 2;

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
struct SegmentHint : NextReferenceHint {
  const Layout* layout;
  std::uint32_t pass;
  std::uint32_t slice;
  std::uint32_t lane;
  std::uint32_t nextIndex;
};

void fetchNextReference(const NextReferenceHint& hint, std::uint64_t firstWord) {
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
    const NextReferenceHint* nextHint = nullptr;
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
        return Argon2Failure(ARGON2_THREAD_FAIL);
      }
    }
  }
  return {};
}

}  // namespace

support::Status RunOwnKernel(FillBlockFn fill, const Argon2Inputs& in, const Argon2Params& params,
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
    for (int i = 0; i < 6; ++i) StoreLe32(header + 4 * i, words[i]);
    const Bytes inputs[4] = {in.password, in.salt, in.secret, in.associatedData};
    std::uint8_t lengths[4][4];
    for (int i = 0; i < 4; ++i) StoreLe32(lengths[i], static_cast<std::uint32_t>(inputs[i].size()));
    Blake2bOfParts({header, lengths[0], inputs[0], lengths[1], inputs[1], lengths[2], inputs[2], lengths[3], inputs[3]},
                   std::span<std::uint8_t>(seed, 64));
  }
  for (std::uint32_t lane = 0; lane < params.lanes; ++lane) {
    Block* laneStart = layout.memory + std::size_t{lane} * layout.laneLength;
    StoreLe32(seed + 68, lane);
    for (std::uint32_t column = 0; column < 2; ++column) {
      StoreLe32(seed + 64, column);
      Blake2bLong({Bytes(seed, sizeof seed)}, bytesOf(laneStart[column]));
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
    Blake2bLong({bytesOf(last)}, out);
    OPENSSL_cleanse(&last, sizeof last);
  }
  OPENSSL_cleanse(memory.data(), memory.size());
  return status;
}

}  // namespace orv42::crypto::argon2_internal
