// The audit log: security events as single lines on standard error and in ./log/orv42/audit.log.
#pragma once

#include <chrono>
#include <cstdint>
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
// Lines that may wait for the writer thread (see Logger::StartWriter).
inline constexpr std::size_t kWriterQueueLines = 8192;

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

  // From here on lines are written by a thread of the logger's own, many in one write (to the file
  // and to standard error), in the order they were logged. A line of LogSystemEvent is still
  // written (handed to the kernel) before its call returns; refusals and "API" lines may trail the
  // call by a moment. Up to capacity lines wait for the thread: beyond that a refusal is counted
  // as suppressed (see LogRefusal) and an "API" line is dropped and counted, the count written as
  // "AUDIT: … N lines dropped - the audit writer fell behind" with the next line that fits; a
  // LogSystemEvent line is never dropped. Without this call every line is written by its caller.
  void StartWriter(std::size_t capacity = kWriterQueueLines) const;

  // "[time] TYPE: message - source" to standard error and appended to the file. Never fails the
  // caller: a file problem becomes one "Failed to write audit log: ..." line on standard error.
  // These lines are never folded or dropped, and are written when the call returns.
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
  // Writes the counts still held back (repeats, suppressed refusals, dropped lines) and every line
  // still queued, and stops the writer thread, as at shutdown: later lines are written by their
  // callers.
  support::Status Close() const;

  bool enabled() const { return m_enabled; }

 private:
  struct State;
  class Writer;

  // How a line fares when the writer's queue is full.
  enum class Kind {
    Kept,     // queued anyway, and its caller waits until it is written
    Counted,  // queued anyway (the counts of lines held back or dropped)
    Refusal,  // counted as a suppressed refusal
    Trailing  // dropped and counted
  };

  // Each returns what the caller must wait for once the state's lock is released: the line's
  // number with the writer (0: nothing to wait for).
  std::uint64_t writeLine(State& state, Kind kind, std::string_view eventType, std::string_view message,
                          std::string_view source) const;
  // The fields as they stand: the caller has escaped and cut them already.
  std::uint64_t writeEscapedLine(State& state, Kind kind, std::string_view eventType, std::string_view message,
                                 std::string_view source) const;
  // The whole line as formatLine makes it, without its newline.
  std::uint64_t writeFormattedLocked(State& state, Kind kind, std::string line) const;
  void logEvent(Kind kind, std::string_view eventType, std::string_view message, std::string_view source) const;
  void flushRepeatsLocked(State& state, std::chrono::steady_clock::time_point now) const;
  void closeMinuteLocked(State& state, std::chrono::steady_clock::time_point now) const;
  void writeSuppressedLocked(State& state) const;
  // The count of "API" lines dropped, queued (with a writer).
  void queueDroppedLocked(State& state) const;
  bool admitRefusalLocked(State& state, std::chrono::steady_clock::time_point now) const;

  bool m_enabled;
  Clock m_clock;
  // Behind a pointer: the methods are const, and one logger is shared by reference between threads.
  std::unique_ptr<State> m_state;
};

// Appends the line and a newline to the audit file (see writeRecordsToFile).
support::Status writeToFile(std::string_view line);

// Appends whole lines, each ending in a newline, to the audit file in one write, creating the
// directory (0700) and the file (0600) when they are missing. The file stays open; it is opened
// again when the path no longer names it (removed, rotated, its directory gone). When the path
// cannot be opened then, lines go on to the file opened before while it still has a name (a
// rotated file), and the process log says so once. A write that fails part way is cut back off:
// the file never ends in part of a line.
support::Status writeRecordsToFile(std::string_view records);

// Opens the path anew, creating what is missing, whether or not it still names the file open (what
// SIGHUP asks for after a log rotation). On failure the file opened before stays in use, the
// process log says so, and the error is returned.
support::Status ReopenFile();

}  // namespace orv42::audit
