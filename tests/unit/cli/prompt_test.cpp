// Tests of the integer rule shared by every index and count prompt.
#include "internal/orv42/cli/prompt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/orv42/terminal/terminal.h"
#include "tests/unit/common/capture.h"

namespace orv42::cli {
namespace {

using orv42::testing::CaptureFd;
using orv42::testing::FeedStdin;

TEST(ScanIntegerTest, ReadsALeadingIntegerOrKeepsTheValue) {
  constexpr std::int64_t keep = 4242;
  const std::pair<const char*, std::int64_t> cases[] = {
      {"12", 12},
      {"12abc", 12},  // what follows the number is ignored
      {"12 words", 12},
      {"007", 7},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"  9", 9},
      {"1.5", 1},
      {"0x10", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"", keep},
      {"abc", keep},  // letters first
      {"users", keep},
      {"x12", keep},
      {"+", keep},
      {"-", keep},
      {"+-5", keep},
      {"- 5", keep},
      {"9223372036854775808", keep},  // beyond the signed 64-bit range
      {"-9223372036854775809", keep},
      {"99999999999999999999999", keep},
      {"\xef\xbc\x91\xef\xbc\x92", keep},  // full-width digits are not decimal digits here
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(scanInteger(answer, keep), expected) << '"' << answer << '"';
}

TEST(AskIntegerTest, EmptyAnswersAndAnswersWithoutAnIntegerHaveTheirOwnValues) {
  struct Case {
    const char* input;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"\n", 1},
      {"", 1},  // end of input reads as an empty answer
      {"  \t \n", 1},
      {"12 words\n", 12},
      {"abc\n", 0},
      {"-3\n", -3},
      {"  25  \n", 25},
      {"\xef\xbc\x91\xef\xbc\x92\n", 12},  // the prompt's answer is in NFKD form, so full-width digits count
  };
  for (const Case& c : cases) {
    FeedStdin input(c.input);
    CaptureFd capture(1);
    const std::int64_t value = askInteger("Count: ", 1, 0);
    const std::string out = capture.Finish();
    EXPECT_EQ(value, c.expected) << '"' << c.input << '"';
    EXPECT_EQ(out, "\nCount: ");
  }
}

}  // namespace
}  // namespace orv42::cli
