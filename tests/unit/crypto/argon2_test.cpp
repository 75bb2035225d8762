// Argon2idInto with every kernel against RFC 9106 and against libargon2 itself, its refusals and its
// wiping, and the own Blake2b against known digests and OpenSSL.
#include "internal/orv42/crypto/argon2.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/orv42/crypto/argon2_blake2b.h"
#include "internal/orv42/support/hex.h"
#include "tests/unit/common/json_file.h"

namespace orv42::crypto {

// Failures name the kernel.
void PrintTo(Argon2Kernel kernel, std::ostream* os) { *os << Argon2KernelName(kernel); }

namespace {

using ByteVector = std::vector<std::uint8_t>;

// Working memory as Argon2idInto wants it (64-byte aligned), filled with one byte value.
class AlignedMemory {
 public:
  // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded up
  // to the next multiple of 64 above it: 100 gives 128, 64 gives 128, and 0 still gives 64.
  explicit AlignedMemory(std::size_t bytes, std::uint8_t fill = 0)
      : m_size(bytes), m_data(static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 64) / 64 * 64))) {
    std::memset(m_data.get(), fill, (bytes + 64) / 64 * 64);
  }
  // Spans only the bytes asked for, not the rounded tail, so Argon2idInto sees the exact length a
  // test meant to pass.
  std::span<std::uint8_t> span() { return {m_data.get(), m_size}; }

 private:
  // Memory from aligned_alloc has to go back through std::free; unique_ptr's default deleter would
  // call delete on it, which is undefined.
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::size_t m_size;
  std::unique_ptr<std::uint8_t, Free> m_data;
};

// n bytes that differ between inputs and positions.
ByteVector pattern(std::size_t n, std::uint8_t seed) {
  ByteVector out(n);
  // i * 7 alone repeats every 256 positions, so i >> 8 shifts each further page of 256. Seed 1
  // starts 31, 38, 45, and position 256 holds 32 instead of 31 again.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return out;
}

// True for an empty span, so the check on a zero-length output below holds trivially.
bool allBytesAre(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

// libargon2 with its own allocation and threads: the reference every kernel must match byte for byte.
int libargon2Run(const Argon2Inputs& in, const Argon2Params& params, ByteVector& out) {
  // At least one byte, so that a zero-length tag meets libargon2's length check, not its null pointer one.
  out.assign(std::max<std::uint32_t>(params.outLen, 1), 0);
  // The empty braces also null the allocate and free callbacks, which is what makes libargon2 use
  // its own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = params.outLen;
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
  // The thread count changes only how the lanes are spread over threads, not the tag, so it can
  // simply follow the lanes.
  ctx.threads = params.lanes;
  // RFC 9106 describes version 1.3 of the algorithm. Version 1.0 overwrites blocks in later passes
  // where 1.3 XORs into them, and so gives other tags.
  ctx.version = ARGON2_VERSION_13;
  // The default flags do not ask libargon2 to clear the password or the secret. That matters
  // because the context points straight at the caller's inputs, which the tests use again for the
  // kernel run.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Drops the spare byte again when outLen is 0; any other length is already right.
  out.resize(params.outLen);
  return rc;
}

// A failed run is recorded, but the buffer is still returned, so the caller's comparison goes on.
// A fatal ASSERT is not possible here, since it needs a function returning void.
ByteVector libargon2Tag(const Argon2Inputs& in, const Argon2Params& params) {
  ByteVector out;
  const int rc = libargon2Run(in, params, out);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return out;
}

ByteVector kernelTag(Argon2Kernel kernel, const Argon2Inputs& in, const Argon2Params& params) {
  // Exactly the size Argon2MemoryBytes reports, with nothing to spare, so each comparison also
  // shows that this size is enough for the kernel.
  AlignedMemory memory(Argon2MemoryBytes(params));
  ByteVector out(params.outLen);
  const support::Status status = Argon2idInto(kernel, in, params, memory.span(), out);
  // The streamed message is evaluated only when the expectation fails, so error() is not read from
  // a successful status.
  EXPECT_TRUE(status) << status.error().message();
  return out;
}

// ---- Blake2b -------------------------------------------------------------------------------------------

TEST(Blake2bTest, KnownDigests) {
  // "abc" and the empty string at 64 bytes are RFC 7693's; the others were computed with Python's
  // hashlib.blake2b(message, digest_size=n), the message being bytes i % 251 or "abc".
  struct Vector {
    const char* message;  // nullptr: the i % 251 pattern of `length` bytes
    std::size_t length;
    std::size_t digestLength;
    const char* hex;
  };
  // Blake2b mixes the digest length into its starting state, so a short digest is not a prefix of
  // a long one: "abc" starts with ba at 64 bytes, bd at 32 and 6b at 1. The pattern lengths 128,
  // 129 and 256 are one full block, one byte more, and two full blocks.
  const Vector vectors[] = {
      {"", 0, 64,
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b7"
       "55d56f701afe9be2ce"},
      {"abc", 3, 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf192"
       "5ab92386edd4009923"},
      {"abc", 3, 1, "6b"},
      {"abc", 3, 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {nullptr, 128, 48,
       "a2c2acf7ce4079c02b7f38e2ef33bff531a31a7c7effe712c5348b4d616c0cba9b152679317984ec632d0c70eb11eece"},
      {nullptr, 129, 63,
       "58052046b6af93be4f46e2e556b5ca5d612b26cf9e25356df67db90cf876acc1631649cafcd25e2363d441f2fa3db70ef5f586a4bcaa85"
       "db0bb88de7bb8a22"},
      {nullptr, 256, 20, "cd885d4187d2a1bee1e536edd1a23a87f993980c"},
      {nullptr, 1000, 64,
       "c11e1c0340bd7e5a1b275f1230c962fad215ecb1391486e74e31b960a2f2996381a5fad092da06841d5f26e38f6ecfeaf441acbcd1c2de"
       "61aef121e7927175f5"},
  };
  for (const Vector& v : vectors) {
    ByteVector message(v.length);
    for (std::size_t i = 0; i < v.length; ++i) {
      message[i] = v.message != nullptr ? static_cast<std::uint8_t>(v.message[i]) : static_cast<std::uint8_t>(i % 251);
    }
    // The size of this buffer is how Blake2b learns which digest length is wanted.
    ByteVector digest(v.digestLength);
    argon2_internal::Blake2b(message, digest);
    EXPECT_EQ(support::HexEncode(digest), v.hex) << "message length " << v.length << ", digest " << v.digestLength;
  }
}

TEST(Blake2bTest, MatchesOpenSSLAcrossBlockBoundaries) {
  // Every message length up to a little over three 128-byte blocks, so a full last block, an empty one
  // and partial ones all occur.
  for (std::size_t length = 0; length <= 400; ++length) {
    const ByteVector message = pattern(length, 0x3c);
    ByteVector ours(64);
    argon2_internal::Blake2b(message, ours);
    ByteVector theirs(64);
    unsigned int theirLength = 0;
    // Fatal, because after a failed call the comparison below would run against a buffer of zeros.
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), theirs.data(), &theirLength, EVP_blake2b512(), nullptr), 1);
    ASSERT_EQ(theirLength, 64u);
    EXPECT_EQ(ours, theirs) << "message length " << length;
  }
}

// ---- Kernel choice and memory size ---------------------------------------------------------------------

TEST(Argon2KernelChoiceTest, SupportFollowsTheProcessor) {
  EXPECT_TRUE(Argon2KernelSupported(Argon2Kernel::Libargon2));
#if defined(__x86_64__)
  // SSE2 belongs to the x86-64 baseline, so it is demanded outright, while AVX2 is optional and
  // has to follow what the processor reports.
  EXPECT_TRUE(Argon2KernelSupported(Argon2Kernel::Sse2));
  // The builtin returns an int that is nonzero on support, not necessarily 1, so it is turned into
  // a bool before comparing.
  EXPECT_EQ(Argon2KernelSupported(Argon2Kernel::Avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(BestArgon2Kernel(), Argon2KernelSupported(Argon2Kernel::Avx2) ? Argon2Kernel::Avx2 : Argon2Kernel::Sse2);
#else
  EXPECT_FALSE(Argon2KernelSupported(Argon2Kernel::Sse2));
  EXPECT_FALSE(Argon2KernelSupported(Argon2Kernel::Avx2));
  EXPECT_EQ(BestArgon2Kernel(), Argon2Kernel::Libargon2);
#endif
  EXPECT_EQ(Argon2KernelName(Argon2Kernel::Libargon2), "libargon2");
  EXPECT_EQ(Argon2KernelName(Argon2Kernel::Sse2), "sse2");
  EXPECT_EQ(Argon2KernelName(Argon2Kernel::Avx2), "avx2");
}

// The expected size is the larger of memoryKiB and 8 * lanes, rounded down to a multiple of 4 *
// lanes, in blocks of 1 KiB. For 100 KiB and 3 lanes that is 100 / 12 = 8, so 96 blocks; 20 KiB
// and 4 lanes is first raised to 32. With no lanes the rounding has no divisor, and the answer
// must be 0.
TEST(Argon2MemoryBytesTest, RoundsLikeLibargon2) {
  struct Case {
    std::uint32_t memoryKiB;
    std::uint32_t lanes;
    std::size_t bytes;
  };
  const Case cases[] = {
      {32, 4, 32 * 1024},         // already a multiple of 4 blocks per lane
      {35, 4, 32 * 1024},         // rounded down to a multiple of 16
      {47, 4, 32 * 1024},
      {48, 4, 48 * 1024},
      {100, 3, 96 * 1024},        // multiples of 12
      {8, 1, 8 * 1024},
      {11, 1, 8 * 1024},
      {3, 1, 8 * 1024},           // raised to 8 blocks per lane (libargon2 refuses it anyway)
      {20, 4, 32 * 1024},
      {262144, 4, std::size_t{256} << 20},
      {1000, 0, 0},               // no lanes, no memory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Argon2MemoryBytes({1, c.memoryKiB, c.lanes, 32}), c.bytes)
        << c.memoryKiB << " KiB, " << c.lanes << " lanes";
  }
}

// ---- Every kernel ---------------------------------------------------------------------------------------

class Argon2idKernelTest : public ::testing::TestWithParam<Argon2Kernel> {
 protected:
  // A skip in SetUp keeps the test body from running, so a kernel is never entered on a processor
  // without its instructions, yet it still shows up in the results as skipped.
  void SetUp() override {
    if (!Argon2KernelSupported(GetParam())) {
      GTEST_SKIP() << "the " << Argon2KernelName(GetParam()) << " kernel is not supported here";
    }
  }
};

TEST_P(Argon2idKernelTest, Rfc9106Vector) {
  const boost::json::value file = orv42::testing::LoadJSON("vectors/argon2id_rfc9106.json");
  const auto& vectors = file.at("vectors").as_array();
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(orv42::testing::Str(v, "name"));
    const ByteVector password = support::HexDecode(orv42::testing::Str(v, "password_hex")).value();
    const ByteVector salt = support::HexDecode(orv42::testing::Str(v, "salt_hex")).value();
    const ByteVector secret = support::HexDecode(orv42::testing::Str(v, "secret_hex")).value();
    const ByteVector ad = support::HexDecode(orv42::testing::Str(v, "associated_data_hex")).value();
    const ByteVector tag = support::HexDecode(orv42::testing::Str(v, "tag_hex")).value();
    // The tag length is taken from the expected tag itself, so the vector file needs no separate
    // field for it.
    const Argon2Params params{static_cast<std::uint32_t>(orv42::testing::Int(v, "passes")),
                              static_cast<std::uint32_t>(orv42::testing::Int(v, "memory_kib")),
                              static_cast<std::uint32_t>(orv42::testing::Int(v, "lanes")),
                              static_cast<std::uint32_t>(tag.size())};
    EXPECT_EQ(support::HexEncode(kernelTag(GetParam(), {password, salt, secret, ad}, params)),
              support::HexEncode(tag));
  }
}

// Parameters and input lengths of one comparison with libargon2.
struct ParameterCase {
  std::uint32_t passes;
  // As asked for, before rounding. It has to be at least 8 * lanes, or libargon2 refuses the case
  // and libargon2Tag reports a failure.
  std::uint32_t memoryKiB;
  std::uint32_t lanes;
  std::uint32_t outLen;
  std::size_t passwordLen;
  // At least 8, the shortest salt libargon2 takes.
  std::size_t saltLen;
  std::size_t secretLen;
  std::size_t adLen;
};

// Holds every field of the case, so a failing drawn case can be rebuilt from the trace alone.
std::string describe(const ParameterCase& c) {
  return "t=" + std::to_string(c.passes) + " m=" + std::to_string(c.memoryKiB) + " p=" + std::to_string(c.lanes) +
         " tag=" + std::to_string(c.outLen) + " pwd=" + std::to_string(c.passwordLen) +
         " salt=" + std::to_string(c.saltLen) + " secret=" + std::to_string(c.secretLen) +
         " ad=" + std::to_string(c.adLen);
}

// Hand-picked edges first, then sets drawn from a fixed seed (with plain modulo, so the table is the same
// with every standard library).
std::vector<ParameterCase> comparisonCases() {
  // Segment length is the rounded memory divided by 4 * lanes. For 4100 KiB and 2 lanes that is
  // 4096 / 8 = 512 blocks, exactly four address blocks' worth of references; for 300 KiB and 3
  // lanes it is 25, well inside one.
  std::vector<ParameterCase> cases = {
      {1, 8, 1, 4, 0, 8, 0, 0},          // the smallest run: one pass, 8 blocks, shortest tag, empty password
      {1, 16, 2, 32, 32, 16, 0, 0},      // two lanes of the minimum size
      {2, 1023, 1, 64, 5, 9, 0, 12},     // not a multiple of 4 blocks
      {3, 67, 8, 65, 64, 16, 8, 0},      // 8 lanes, rounded down to 64 blocks
      {1, 2052, 1, 100, 16, 16, 0, 0},   // 513-block segments: address blocks run out inside a segment
      {2, 4100, 2, 1024, 1, 32, 32, 100},
      {4, 300, 3, 63, 200, 64, 3, 7},
      {1, 515, 1, 16, 0, 8, 0, 0},       // segments of exactly one address block's 128 references
  };
  // Argon2's variable-length hash is a single Blake2b call up to 64 bytes and a chain of calls
  // above that, so 63, 64 and 65 sit around the switch and 1024 needs a long chain.
  constexpr std::uint32_t kOutLens[] = {4, 16, 32, 63, 64, 65, 100, 1024};
  constexpr std::size_t kPasswordLens[] = {0, 1, 7, 32, 64, 65, 200};
  // A 128-byte salt, like a 200-byte password, carries the input of the first hash past one
  // Blake2b block.
  constexpr std::size_t kSaltLens[] = {8, 16, 31, 128};
  constexpr std::size_t kSecretLens[] = {0, 8, 32};
  constexpr std::size_t kAdLens[] = {0, 1, 12, 100};
  std::mt19937_64 rng(0x0a42'2024);
  // Both ends are included: pick(1, 4) is 1 + rng() % 4. lo must not exceed hi, or the unsigned
  // subtraction wraps.
  auto pick = [&rng](std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); };
  for (int i = 0; i < 24; ++i) {
    ParameterCase c{};
    // The order of the draws is part of the table: adding, removing or moving one changes the
    // cases that follow.
    c.passes = static_cast<std::uint32_t>(pick(1, 4));
    // Drawn before the memory, whose lower bound depends on it. Eight lanes give 64 to 512 KiB in
    // even rounds and 64 to 3072 KiB in odd ones.
    c.lanes = static_cast<std::uint32_t>(pick(1, 8));
    // Half near the minimum of 8 blocks per lane, half up to 3 MiB.
    c.memoryKiB = static_cast<std::uint32_t>(i % 2 == 0 ? pick(8 * c.lanes, 64 * c.lanes) : pick(8 * c.lanes, 3072));
    // Cycled rather than drawn, so each of the 8 lengths occurs three times in 24 rounds. Since i
    // also picks the memory range, 4, 32, 64 and 100 always meet the small range, and 16, 63, 65
    // and 1024 the wide one.
    c.outLen = kOutLens[i % std::size(kOutLens)];
    c.passwordLen = kPasswordLens[pick(0, std::size(kPasswordLens) - 1)];
    c.saltLen = kSaltLens[pick(0, std::size(kSaltLens) - 1)];
    c.secretLen = kSecretLens[pick(0, std::size(kSecretLens) - 1)];
    c.adLen = kAdLens[pick(0, std::size(kAdLens) - 1)];
    cases.push_back(c);
  }
  return cases;
}

TEST_P(Argon2idKernelTest, MatchesLibargon2AcrossParameters) {
  for (const ParameterCase& c : comparisonCases()) {
    SCOPED_TRACE(describe(c));
    // Each input has its own seed, so two inputs of equal length still differ and a kernel that
    // swapped them would give another tag.
    const ByteVector password = pattern(c.passwordLen, 1);
    const ByteVector salt = pattern(c.saltLen, 2);
    const ByteVector secret = pattern(c.secretLen, 3);
    const ByteVector ad = pattern(c.adLen, 4);
    const Argon2Inputs in{password, salt, secret, ad};
    const Argon2Params params{c.passes, c.memoryKiB, c.lanes, c.outLen};
    EXPECT_EQ(support::HexEncode(kernelTag(GetParam(), in, params)), support::HexEncode(libargon2Tag(in, params)));
  }
}

TEST_P(Argon2idKernelTest, MatchesLibargon2AtProductionScale) {
  // 64 MiB over four lanes, two passes: large lanes, many address blocks, every reference rule at size.
  const ByteVector password = pattern(40, 7);
  const ByteVector salt = pattern(32, 8);
  const Argon2Inputs in{password, salt};
  // Each lane has 16384 blocks and each segment 4096, which takes 32 address blocks of 128
  // references.
  const Argon2Params params{2, 65536, 4, 64};
  // Static, so libargon2 does this large run once and the other kernels reuse its tag. This holds
  // only while the inputs and parameters do not depend on GetParam().
  static const ByteVector reference = libargon2Tag(in, params);
  EXPECT_EQ(support::HexEncode(kernelTag(GetParam(), in, params)), support::HexEncode(reference));
}

TEST_P(Argon2idKernelTest, WipesTheMemoryItUsedAndTouchesNothingBeyond) {
  const ByteVector password = pattern(12, 9);
  const ByteVector salt = pattern(16, 10);
  // 203 is rounded down to a multiple of 4 * 3: 203 / 12 = 16, and 16 * 12 = 192.
  const Argon2Params params{2, 203, 3, 32};  // 192 blocks used
  const std::size_t used = Argon2MemoryBytes(params);
  ASSERT_EQ(used, 192u * 1024);
  // The last 4096 bytes are a guard area. The fill is not zero, so zeros found in the used part
  // must come from the call, and any write into the guard area shows.
  AlignedMemory memory(used + 4096, 0xa5);
  ByteVector out(32);
  ASSERT_TRUE(Argon2idInto(GetParam(), {password, salt}, params, memory.span(), out));
  EXPECT_TRUE(allBytesAre(memory.span().first(used), 0));
  EXPECT_TRUE(allBytesAre(memory.span().subspan(used), 0xa5));
  // Shows that the wiped memory belonged to a full run whose tag was taken before the wipe.
  EXPECT_EQ(out, libargon2Tag({password, salt}, params));
}

TEST_P(Argon2idKernelTest, ReusedMemoryGivesIndependentResults) {
  // As a pool of arenas uses it: one memory for runs of different shapes in turn.
  const ByteVector salt = pattern(16, 11);
  const ByteVector first = pattern(10, 12);
  const ByteVector second = pattern(20, 13);
  const Argon2Params big{2, 1024, 4, 32};
  const Argon2Params small{3, 64, 2, 16};
  // Sized for the larger shape; the small run then uses only the first 64 KiB of it.
  AlignedMemory memory(Argon2MemoryBytes(big));
  // The first shape comes back after the small one, so anything a run left behind that a later run
  // depended on would change a tag.
  for (const auto& [password, params] : {std::pair{&first, big}, std::pair{&second, small}, std::pair{&first, big}}) {
    ByteVector out(params.outLen);
    ASSERT_TRUE(Argon2idInto(GetParam(), {*password, salt}, params, memory.span(), out));
    EXPECT_EQ(out, libargon2Tag({*password, salt}, params));
  }
}

TEST_P(Argon2idKernelTest, ConcurrentCallsOnSeparateMemory) {
  struct Run {
    ByteVector password;
    Argon2Params params;
    ByteVector out;
    bool ok = false;
  };
  // The vector is complete before any thread starts. The threads hold references to its elements,
  // so it must not grow while they run.
  std::vector<Run> runs = {
      {pattern(8, 20), {2, 2048, 4, 32}, {}},
      {pattern(9, 21), {1, 4096, 2, 64}, {}},
      {pattern(10, 22), {3, 512, 1, 16}, {}},
  };
  const ByteVector salt = pattern(16, 23);
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    // The kernel is copied on the main thread, and the salt is shared but only read.
    threads.emplace_back([&run, &salt, kernel = GetParam()] {
      AlignedMemory memory(Argon2MemoryBytes(run.params));
      run.out.assign(run.params.outLen, 0);
      // The thread only stores its result; the checks wait until after the joins, when reading ok
      // and out no longer races with the writer.
      run.ok = Argon2idInto(kernel, {run.password, salt}, run.params, memory.span(), run.out).has_value();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Run& run : runs) {
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, libargon2Tag({run.password, salt}, run.params));
  }
}

TEST_P(Argon2idKernelTest, RefusesWhatLibargon2RefusesWithItsMessage) {
  // Each case breaks one or two limits; the message must be libargon2's for the same inputs, which also
  // pins the order of the checks.
  struct Bad {
    const char* what;
    std::uint32_t passes;
    std::uint32_t memoryKiB;
    std::uint32_t lanes;
    std::uint32_t outLen;
    std::size_t saltLen;
  };
  // 0x1000000 is one more than the 0xFFFFFF lanes libargon2 allows. 8 * 0x20000000 is 2^32, which
  // is 0 in 32 bits, so that case depends on how the memory check does its arithmetic.
  const Bad cases[] = {
      {"tag of 3 bytes", 1, 64, 1, 3, 16},
      {"tag of 0 bytes", 1, 64, 1, 0, 16},
      {"salt of 7 bytes", 1, 64, 1, 32, 7},
      {"no salt", 1, 64, 1, 32, 0},
      {"7 KiB", 1, 7, 1, 32, 16},
      {"under 8 KiB per lane", 1, 31, 4, 32, 16},
      {"no passes", 0, 64, 1, 32, 16},
      {"no lanes", 1, 64, 0, 32, 16},
      {"too many lanes", 1, 0xFFFFFFFF, 0x1000000, 32, 16},
      {"too many lanes for the memory", 1, 64, 0x1000000, 32, 16},
      {"so many lanes that 8 per lane overflows", 1, 64, 0x20000000, 32, 16},
      {"short salt and no passes", 0, 64, 1, 32, 4},
      {"no passes and no lanes", 0, 64, 0, 32, 16},
      {"short tag and little memory", 1, 4, 1, 2, 16},
  };
  const ByteVector password = pattern(8, 30);
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.what);
    const ByteVector salt = pattern(bad.saltLen, 31);
    const Argon2Inputs in{password, salt};
    const Argon2Params params{bad.passes, bad.memoryKiB, bad.lanes, bad.outLen};
    ByteVector ignored;
    // The expected message comes from a live libargon2 run, so the table holds none and follows
    // the library in use.
    const int rc = libargon2Run(in, params, ignored);
    // Guards the table: a case that libargon2 accepts has no refusal to compare with.
    ASSERT_NE(rc, ARGON2_OK);
    // Far less than some cases ask for, such as 0xFFFFFFFF KiB. The message must still be
    // libargon2's, so the parameters have to be checked before the size of the memory.
    AlignedMemory memory(64 * 1024, 0x5a);
    ByteVector out(bad.outLen, 0x77);
    const support::Status status = Argon2idInto(GetParam(), in, params, memory.span(), out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), std::string("argon2id: ") + argon2_error_message(rc));
    EXPECT_TRUE(allBytesAre(memory.span(), 0x5a));
    // Unlike the working memory, the output is cleared on refusal, so a caller that misses the
    // error does not go on with old bytes.
    EXPECT_TRUE(allBytesAre(out, 0));
  }
}

TEST_P(Argon2idKernelTest, RefusesUnfitMemoryAndOutput) {
  const ByteVector password = pattern(8, 40);
  const ByteVector salt = pattern(16, 41);
  const Argon2Inputs in{password, salt};
  const Argon2Params params{1, 64, 2, 32};
  const std::size_t needed = Argon2MemoryBytes(params);
  // The extra 64 bytes leave room for a span of full length that starts 8 bytes in.
  AlignedMemory memory(needed + 64, 0x5a);

  ByteVector out(32, 0x77);
  // One 1 KiB block short, with the alignment still right.
  support::Status status = Argon2idInto(GetParam(), in, params, memory.span().first(needed - 1024), out);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("working memory"), std::string::npos) << status.error().message();

  // Long enough but 8 bytes off the 64-byte boundary, so only the alignment can be at fault.
  status = Argon2idInto(GetParam(), in, params, memory.span().subspan(8, needed), out);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("aligned"), std::string::npos) << status.error().message();

  status = Argon2idInto(GetParam(), in, params, {}, out);
  ASSERT_FALSE(status);

  // One byte less than params.outLen: the two must agree, and the buffer is cleared even though
  // its length is wrong.
  ByteVector wrongLength(31, 0x77);
  status = Argon2idInto(GetParam(), in, params, memory.span(), wrongLength);
  ASSERT_FALSE(status);
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ(status.error().message().rfind("argon2id: ", 0), 0u) << status.error().message();
  EXPECT_TRUE(allBytesAre(wrongLength, 0));

  // Checked once for all four refusals: none of them may have written to the working memory.
  EXPECT_TRUE(allBytesAre(memory.span(), 0x5a));
  EXPECT_TRUE(allBytesAre(out, 0));
  // The same memory and output, fit for the call, then work.
  ASSERT_TRUE(Argon2idInto(GetParam(), in, params, memory.span().first(needed), out));
  EXPECT_EQ(out, libargon2Tag(in, params));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Argon2idKernelTest,
                         ::testing::Values(Argon2Kernel::Libargon2, Argon2Kernel::Sse2, Argon2Kernel::Avx2),
                         [](const ::testing::TestParamInfo<Argon2Kernel>& info) {
                           // The kernel name becomes part of the test name, where GoogleTest
                           // allows only letters, digits and underscores. A new kernel's name has
                           // to keep to that.
                           return std::string(Argon2KernelName(info.param));
                         });

}  // namespace
}  // namespace orv42::crypto
