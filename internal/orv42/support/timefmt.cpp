// Text forms of points in time used by the process log and the audit log.
#include "internal/orv42/support/timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orv42::support {

namespace {
// Converts instants to text and RFC 3339 text back to instants. Log prefixes take their fields
// straight from the C library's local time, while the RFC 3339 forms go through WallTime and one
// shared formatter, which adds the local offset to the Unix seconds and splits the sum with the
// civil calendar. The parser does the reverse, subtracting the written offset, and yields nullopt
// for text it does not accept. Both directions hold to the same limits, WallTime::kZeroSeconds and
// kLastSeconds.
std::tm localTm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(t);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(WallTime::FromTimePoint(t));
}

namespace {

// Date and time fields of Unix seconds plus an offset, by the civil calendar (any year 1..9999).
struct Civil {
  int year, month, day, hour, minute, second;
};

Civil civilOf(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow to keep rest in 0..86399:
  // second -1 gives day 0, rest -1, which becomes day -1, rest 86399, that is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(rest / 3600),
          static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
}

long localOffset(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // An instant the C library cannot convert gets offset 0 and is therefore written in UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// 9999-12-31T23:59:59Z: the last second that four year digits can write.
constexpr std::int64_t kLastSeconds = 253402300799;

std::string format(WallTime t, bool fraction) {
  // The zero time skips the zone lookup, so its text is the same on every host.
  long offset = t.IsZero() ? 0 : localOffset(t.seconds);
  // A local time outside years 1..9999 would not read back: such instants are written in UTC.
  if (t.seconds + offset < WallTime::kZeroSeconds || t.seconds + offset > kLastSeconds) offset = 0;
  const Civil c = civilOf(t.seconds + offset);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // The nonzero test also ensures that trimming stops at a digit: 120000000 becomes ".120000000"
  // and then ".12", while zero would leave a bare point.
  if (fraction && t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  // Covers UTC, a local zone that is at offset 0 at this instant, and the fallback above.
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is written separately, so hours and minutes come from the absolute value: -12600
  // gives "-03:30".
  const long a = std::labs(offset);
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a % 3600 / 60);
  return out + buf;
}

// Exactly n decimal digits at text[pos..].
std::optional<int> digitsAt(std::string_view text, std::size_t pos, std::size_t n) {
  // A field running past the end is a failed read, so a caller that got a value knows the text
  // reaches at least pos + n.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

WallTime WallTime::FromTimePoint(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Keeps nanos in 0..999999999 before 1970 too: -1 ns becomes second -1 with 999999999 ns.
  if (rest < 0) {
    rest += 1000000000;
    secs -= 1;
  }
  return {secs, static_cast<std::int32_t>(rest)};
}

WallTime WallTime::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

std::string FormatRFC3339Nano(WallTime t) { return format(t, true); }
std::string FormatRFC3339(WallTime t) { return format(t, false); }

std::optional<WallTime> ParseRFC3339(std::string_view text) {
  auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  // The separators are indexed only after all six reads succeeded, which proves at least 19
  // characters; reordering these tests could read past the end of short text.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() refuses dates such as 30 February; second 60 is refused as well, so leap seconds do not
  // parse.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t digits = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times to 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto oh = digitsAt(text, pos + 1, 2), om = digitsAt(text, pos + 4, 2);
    // The minutes read at pos + 4 has already succeeded here, so the colon at pos + 3 lies within
    // the text.
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time minus offset gives UTC: 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0. The range is
  // checked after this, so 0001-01-01T00:00:00+01:00 fails because it falls before year 1 in UTC.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // Only instants that can be written again (years 1 to 9999 in UTC).
  if (seconds < WallTime::kZeroSeconds || seconds > kLastSeconds) return std::nullopt;
  return WallTime{seconds, nanos};
}

}  // namespace orv42::support
