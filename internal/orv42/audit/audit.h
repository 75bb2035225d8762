// The audit log: security events as single lines on standard error and in ./log/orv42/audit.log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

class Logger {
 public:
  // The clock that times the repeat window and the minute of the refusal cap. It is called under
  // the logger's lock, so it only has to be safe to call from any thread.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock means std::chrono::steady_clock::now; tests pass one they advance by hand.
  explicit Logger(bool enabled, Clock clock = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // "[time] TYPE: message - source" to standard error and appended to the file. Never fails the
  // caller: a file problem becomes one "Failed to write audit log: ..." line on standard error.
  // These lines are never folded or dropped.
  void LogSystemEvent(std::string_view eventType, std::string_view message, std::string_view source) const;
  // A refusal that a request without the access token can cause, in the form of LogSystemEvent.
  // Such lines are cheap to provoke, so two limits keep a flood from filling the disk:
  // - a line identical to the one just written (type, message and source) within ten seconds of it
  //   is only counted; the count is written as "TYPE: message - source … repeated N times" when
  //   something else is logged or, at the next refusal, once the ten seconds have passed;
  // - at most 1,000 refusal lines a minute (a written repeat count is one of them); beyond that they
  //   are dropped and counted, and the count is written as "AUDIT: … N refusals suppressed" with
  //   the first line logged after the minute has turned.
  void LogRefusal(std::string_view eventType, std::string_view message, std::string_view source) const;
  // An "API" event: "METHOD path from client" with the source "Status: N". A 401 or 403 is a
  // refusal (see LogRefusal); any other status is written like LogSystemEvent.
  void LogAPIEvent(std::string_view path, std::string_view method, std::string_view clientAddress,
                   int status) const;
  // Writes the counts still held back (repeats, suppressed refusals), as at shutdown.
  support::Status Close() const;

  bool enabled() const { return m_enabled; }

 private:
  struct State;

  void writeLine(std::string_view eventType, std::string_view message, std::string_view source) const;
  // The fields as they stand: the caller has escaped and cut them already.
  void writeEscapedLine(std::string_view eventType, std::string_view message, std::string_view source) const;
  void flushRepeatsLocked(State& state, std::chrono::steady_clock::time_point now) const;
  void closeMinuteLocked(State& state, std::chrono::steady_clock::time_point now) const;
  void writeSuppressedLocked(State& state) const;
  bool admitRefusalLocked(State& state, std::chrono::steady_clock::time_point now) const;

  bool m_enabled;
  Clock m_clock;
  // Behind a pointer: the methods are const, and one logger is shared by reference between threads.
  std::unique_ptr<State> m_state;
};

// Appends the line and a newline to the audit file, creating the directory (0700) and the file
// (0600) when they are missing. The file stays open; it is opened again when the path no longer
// names it (removed, rotated, its directory gone). When the path cannot be opened then, lines go on
// to the file opened before while it still has a name (a rotated file), and the process log says
// so once.
support::Status writeToFile(std::string_view line);

// Opens the path anew, creating what is missing, whether or not it still names the file open (what
// SIGHUP asks for after a log rotation). On failure the file opened before stays in use, the
// process log says so, and the error is returned.
support::Status ReopenFile();

}  // namespace orv42::audit
