// Tests of the error type, the TRY macros, hex coding and the time formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "internal/orv42/support/error.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/timefmt.h"

namespace orv42::support {
namespace {

// Source of success and failure for the macro tests below; zero counts as a failure.
Result<int> parsePositive(int v) {
  if (v <= 0) return Fail("not positive", ErrorKind::InvalidInput);
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns the error from doubled() unchanged, so x exists only with a valid
  // value.
  TRY_ASSIGN(int x, parsePositive(v));
  return 2 * x;
}

Status checked(int v) {
  // Needs only success or failure, so the value is dropped; an error returns with the prefix in
  // front and its kind kept.
  TRY_WRAP(parsePositive(v), "check failed: ");
  return {};
}

TEST(ErrorTest, WrappingBuildsTheChainAndKeepsTheKind) {
  Error inner("count mismatch", ErrorKind::NotFound);
  // Each Wrap puts its text in front, so the last call is outermost. It returns a new error and
  // leaves inner as it was.
  Error outer = inner.Wrap("load failed: ").Wrap("start: ");
  EXPECT_EQ(outer.message(), "start: load failed: count mismatch");
  EXPECT_EQ(outer.kind(), ErrorKind::NotFound);
  EXPECT_EQ(inner.message(), "count mismatch");
}

TEST(ErrorTest, TryMacrosPassValuesAndErrorsThrough) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1));
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  EXPECT_TRUE(checked(1));
  ASSERT_FALSE(checked(0));
  EXPECT_EQ(checked(0).error().message(), "check failed: not positive");
  EXPECT_EQ(checked(0).error().kind(), ErrorKind::InvalidInput);
}

TEST(HexTest, EncodesLowerCaseAndDecodesStrictly) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexDecode("000FA5ff").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), std::vector<std::uint8_t>{});
  // "0" has an odd length; "00 1" has an even one and fails on the space.
  for (const char* bad : {"0", "0g", "zz", "00 1"}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
}

class TimeZoneTest : public ::testing::Test {
 protected:
  // The C library caches the zone, so tzset() must follow each change of TZ.
  void SetTz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // TZ belongs to the whole process and would otherwise leak into later tests.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(TimeZoneTest, FormatsLogAndRFC3339Stamps) {
  // 2025-03-01T13:05:09Z
  const auto t = std::chrono::system_clock::from_time_t(1740834309);
  SetTz("UTC");
  EXPECT_EQ(LogTimestamp(t), "2025/03/01 13:05:09");
  EXPECT_EQ(RFC3339Local(t), "2025-03-01T13:05:09Z");
  // POSIX zone strings count westward, so "-1" means one hour ahead of UTC.
  SetTz("CET-1");
  EXPECT_EQ(LogTimestamp(t), "2025/03/01 14:05:09");
  EXPECT_EQ(RFC3339Local(t), "2025-03-01T14:05:09+01:00");
  // Behind UTC by 3:30: 13:05:09 becomes 09:35:09.
  SetTz("NST+3:30");
  EXPECT_EQ(RFC3339Local(t), "2025-03-01T09:35:09-03:30");
}

}  // namespace
}  // namespace orv42::support
