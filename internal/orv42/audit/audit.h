// The audit log: security events as single lines on standard error and in ./log/orv42/audit.log.
#pragma once

#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"

namespace orv42::audit {

inline constexpr std::string_view kLogDirectory = "./log/orv42";
inline constexpr std::string_view kLogFileName = "audit.log";
// Request-supplied fields (method, path, names) are cut at this many bytes, whole messages at the
// larger limit; a cut is marked "…[cut N bytes]".
inline constexpr std::size_t kFieldLimit = 256;
inline constexpr std::size_t kMessageLimit = 1024;

// The text with control characters (C0 and DEL) written as \xNN, cut at limit bytes on a
// character boundary.
std::string EscapeField(std::string_view text, std::size_t limit);

struct RepeatState;

class Logger {
 public:
  explicit Logger(bool enabled) : m_enabled(enabled) {}

  // "[time] TYPE: message - source" to standard error and appended to the file. Never fails the
  // caller: a file problem becomes one "Failed to write audit log: ..." line on standard error.
  void LogSystemEvent(std::string_view eventType, std::string_view message, std::string_view source) const;
  // An "API" event: "METHOD path from client" with the source "Status: N". Identical refusals
  // (401, 403) in a row within ten seconds are held back and written as one "… repeated N times"
  // line when something else is logged or the ten seconds have passed.
  void LogAPIEvent(std::string_view path, std::string_view method, std::string_view clientAddress,
                   int status) const;
  support::Status Close() const { return {}; }

  bool enabled() const { return m_enabled; }

 private:
  void writeLine(std::string_view eventType, std::string_view message, std::string_view source) const;
  void flushRepeats() const;
  void flushRepeatsLocked(RepeatState& state) const;

  bool m_enabled;
};

// Appends the line and a newline to the audit file, creating the directory (0700) and the file
// (0600) when they are missing. The file stays open; it is opened again when the path no longer
// names it (removed, rotated, its directory gone).
support::Status writeToFile(std::string_view line);

}  // namespace orv42::audit
