// Text forms of points in time used by the process log and the audit log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv42::support {

// "2006/01/02 15:04:05" in local time: the prefix of process log lines.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// RFC 3339 with whole seconds and the local offset, "Z" when local time is UTC:
// "2025-03-01T14:05:09+01:00".
std::string RFC3339Local(std::chrono::system_clock::time_point t);

// A wall-clock time with nanoseconds that also reaches the zero time of stored records, midnight
// UTC of 1 January of year 1 (beyond what a system_clock time point holds).
struct WallTime {
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds
  std::int64_t seconds = kZeroSeconds;
  std::int32_t nanos = 0;  // 0..999999999

  static WallTime Now();
  static WallTime FromTimePoint(std::chrono::system_clock::time_point t);
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  WallTime Plus(std::chrono::seconds d) const { return {seconds + d.count(), nanos}; }
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};

// RFC 3339 in local time with up to nine fraction digits (trailing zeros dropped, no fraction when
// whole) and the local offset, "Z" in UTC; the zero time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(WallTime t);
// The same without the fraction.
std::string FormatRFC3339(WallTime t);
// Reads "YYYY-MM-DDThh:mm:ss[.fraction]" followed by "Z" or "+hh:mm"/"-hh:mm" (1 to 9 fraction
// digits), for instants from year 1 to year 9999 in UTC; nothing else.
std::optional<WallTime> ParseRFC3339(std::string_view text);

}  // namespace orv42::support
