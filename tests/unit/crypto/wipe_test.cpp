// Memory for secrets: kept page runs come back wiped, across every size class.
#include "internal/orv42/crypto/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orv42::crypto {
namespace {

bool allZero(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

TEST(SecureAllocateTest, ARunHandedOutAgainHoldsNothingOfItsLastUser) {
  // Exact small sizes, the power-of-two classes (a 1 MiB body among them) and one too large to keep.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1},          {4096, 100},     {4097, 8000},        {65536, 65536}, {16 * 4096 + 1, 30 * 4096},
      {70000, 131072}, {900000, 1 << 20}, {(1 << 20) + 1, 2 << 20}, {3 << 20, 3 << 20},
  };
  for (const auto& [first, second] : cases) {
    void* p = SecureAllocate(first);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    std::memset(p, 0xAB, first);
    SecureFree(p, first);
    void* q = SecureAllocate(second);
    std::memset(static_cast<char*>(q) + second - 1, 0x01, 1);  // the whole asked size is usable
    if (q == p) {
      EXPECT_TRUE(allZero(q, std::min(first, second - 1))) << first << " -> " << second;
    }
    SecureFree(q, second);
  }
  // Sizes of one class share runs: a run freed at one size is reused for another of its class.
  void* a = SecureAllocate(17 * 4096);
  std::memset(a, 0x5A, 17 * 4096);
  SecureFree(a, 17 * 4096);
  void* b = SecureAllocate(32 * 4096);
  EXPECT_EQ(b, a);
  EXPECT_TRUE(allZero(b, 32 * 4096));
  SecureFree(b, 32 * 4096);
}

TEST(SecureAllocateTest, WipingContainersRoundTrip) {
  SecureString text(900000, 'x');
  text.append(200000, 'y');  // grows past its class: moved to a larger run, the old one wiped
  EXPECT_EQ(text.size(), 1100000u);
  EXPECT_EQ(text[899999], 'x');
  EXPECT_EQ(text.back(), 'y');
  SecureBytes bytes(70000, 7);
  bytes.resize(3);
  EXPECT_EQ(bytes, (SecureBytes{7, 7, 7}));
}

}  // namespace
}  // namespace orv42::crypto
