// Small text helpers shared by several modules.
#include "internal/orv42/support/text.h"

#include <charconv>
#include <cstdint>

namespace orv42::support {

// Turns signed decimal text into a 64-bit integer by taking off the sign first, reading the digits
// as an unsigned magnitude and range-checking that against the sign.
Result<std::int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Rejects a lone sign, a second sign as in "+-5" and leading blanks.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return Fail("not a decimal integer");
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Overflow is tested first, so a too-long number followed by letters reports the range error.
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return Fail("not a decimal integer");
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return Fail("value out of range");
    // INT64_MIN has no positive counterpart to negate, so its magnitude 9223372036854775808 is
    // handled apart.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return Fail("value out of range");
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace orv42::support
