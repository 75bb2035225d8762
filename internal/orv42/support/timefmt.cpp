// Text forms of points in time used by the process log and the audit log.
#include "internal/orv42/support/timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orv42::support {

namespace {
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
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(t);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  out += buf;
  return out;
}

}  // namespace orv42::support
