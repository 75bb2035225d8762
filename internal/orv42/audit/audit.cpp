// The audit log: security events as single lines on standard error and in ./log/orv42/audit.log.
#include "internal/orv42/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/orv42/support/files.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/support/timefmt.h"

namespace orv42::audit {

namespace {

// Serialises appends, so that a failed append can be undone without touching another line.
std::mutex& fileLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// What the refusal limits remember between lines; guarded by its lock, which is held while a line is
// written so that standard error and the file see lines in the order they were decided.
struct Logger::State {
  std::mutex lock;
  // The last refusal written (as written, after escaping), when, and how many identical ones were
  // held back since.
  bool held = false;
  std::string eventType;
  std::string message;
  std::string source;
  std::chrono::steady_clock::time_point first{};
  std::uint64_t repeats = 0;
  // The cap counts over fixed one-minute windows: a window opens with the first refusal line after
  // the previous one closed and closes a minute later. A sliding window would need a time for each
  // of the last thousand lines; a fixed one needs three fields and at worst lets two thousand lines
  // through across a window's edge.
  bool windowOpen = false;
  std::chrono::steady_clock::time_point windowStart{};
  std::uint64_t windowLines = 0;
  std::uint64_t suppressed = 0;
  // "API" lines the writer's full queue had no room for, written as a count when it has room again.
  std::uint64_t dropped = 0;
  // Set: lines go to the writer thread (see StartWriter).
  std::shared_ptr<Writer> writer;
};

// The writer thread and its queue. Lines are queued in the order the logger decided them (under
// the state's lock) and written in that order, as many as are waiting in one write.
class Logger::Writer {
 public:
  explicit Writer(std::size_t capacity) : m_capacity(capacity), m_thread([this] { run(); }) {}
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the line unless the queue is full and the line may not go beyond it (0 then); returns
  // the line's number otherwise. A caller that will wait for its line says so (urgent): the thread
  // then writes at once instead of gathering more lines first.
  std::uint64_t Queue(std::string line, bool beyondCapacity, bool urgent) {
    std::lock_guard lock(m_lock);
    if (!beyondCapacity && m_queue.size() >= m_capacity) return 0;
    m_queue.push_back(std::move(line));
    ++m_queued;
    if (urgent) m_urgent = true;
    // Only a sleeping thread is woken, and one that gathers only for an urgent line or a queue
    // half full: under load most lines cost no wake-up at all.
    if (m_state == Thread::Idle || (m_state == Thread::Gathering && (urgent || m_queue.size() >= m_capacity / 2))) {
      m_wake.notify_one();
    }
    return m_queued;
  }
  bool HasRoom() {
    std::lock_guard lock(m_lock);
    return m_queue.size() < m_capacity;
  }
  // Returns once the line with this number (and every one before it) is written.
  void WaitWritten(std::uint64_t number) {
    std::unique_lock lock(m_lock);
    m_written.wait(lock, [&] { return m_done >= number; });
  }
  // Writes what is queued and ends the thread.
  void Stop() {
    {
      std::lock_guard lock(m_lock);
      m_stop = true;
      m_wake.notify_one();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  }

 private:
  void run() {
    std::vector<std::string> batch;
    std::string records;
    std::unique_lock lock(m_lock);
    for (;;) {
      m_state = Thread::Idle;
      m_wake.wait(lock, [&] { return !m_queue.empty() || m_stop; });
      // The first line of a batch waits a moment for others to join it, unless someone waits for it.
      m_state = Thread::Gathering;
      m_wake.wait_for(lock, kGatherTime,
                      [&] { return m_urgent || m_stop || m_queue.size() >= m_capacity / 2; });
      m_state = Thread::Writing;
      m_urgent = false;
      if (m_queue.empty()) return;  // stopped, everything written
      batch.swap(m_queue);
      const std::uint64_t upTo = m_queued;
      lock.unlock();
      records.clear();
      for (const std::string& line : batch) records.append(line).push_back('\n');
      batch.clear();
      // The file first: it is the record that lasts.
      if (support::Status written = writeRecordsToFile(records); !written) {
        support::WriteAll(STDERR_FILENO, "Failed to write audit log: " + written.error().message() + "\n");
      }
      support::WriteAll(STDERR_FILENO, records);
      if (records.capacity() > 1024 * 1024) records = std::string();
      lock.lock();
      m_done = upTo;
      m_written.notify_all();
    }
  }

  const std::size_t m_capacity;
  std::mutex m_lock;
  std::condition_variable m_wake;     // the thread: lines to write, or stop
  std::condition_variable m_written;  // callers waiting for their line
  std::vector<std::string> m_queue;
  std::uint64_t m_queued = 0;  // number of the last line queued
  std::uint64_t m_done = 0;    // number of the last line written
  // Lines trail their answers by at most about this long (while the disk keeps up).
  static constexpr std::chrono::milliseconds kGatherTime{2};
  enum class Thread { Idle, Gathering, Writing };
  Thread m_state = Thread::Writing;
  bool m_urgent = false;
  bool m_stop = false;
  std::thread m_thread;  // last: starts once the rest is ready
};

namespace {

constexpr std::chrono::seconds kRepeatWindow{10};
constexpr std::chrono::minutes kCapWindow{1};
constexpr std::uint64_t kRefusalLinesPerMinute = 1000;

}  // namespace

namespace {

// "[time] TYPE: message - source", the fields as given.
std::string formatLine(std::string_view eventType, std::string_view message, std::string_view source) {
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict overlap for "[" + std::string.
  std::string line = "[";
  line.append(support::RFC3339Local(std::chrono::system_clock::now())).append("] ");
  line.append(eventType).append(": ").append(message).append(" - ").append(source);
  return line;
}

// The line of fields as a request may have supplied them: control characters never reach it, and
// each field is cut at its limit.
std::string escapedLine(std::string_view eventType, std::string_view message, std::string_view source) {
  return formatLine(EscapeField(eventType, kFieldLimit), EscapeField(message, kMessageLimit),
                    EscapeField(source, kMessageLimit));
}

}  // namespace

std::string EscapeField(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t end = text.size();
  if (end > limit) {
    end = limit;
    // Never cut inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  out.reserve(end + 32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (end < text.size()) out += "…[cut " + std::to_string(text.size() - end) + " bytes]";
  return out;
}

namespace {

// The audit file stays open between lines. Before each line one stat of the path tells whether the
// file is still the one open (same device and inode); when it was removed, rotated or its directory
// vanished (or the working directory changed), it is opened again, creating what is missing.
// When the path cannot be opened, lines go on to the file still open as long as it has a name (a
// rotated file keeps them; one that was deleted would swallow them), and the process log says so
// once; each later line tries the path again.
struct OpenAuditFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool stale = false;  // the path could not be opened; writing to the file opened before
};

OpenAuditFile& openAuditFile() {
  static OpenAuditFile file;
  return file;
}

std::string auditDirectory() { return std::string(kLogDirectory); }
std::string auditPath() { return std::string(kLogDirectory) + "/" + std::string(kLogFileName); }

// Opens the path, creating what is missing, and puts it in the place of the file open so far; on
// failure the file open so far stays as it is.
support::Status openAnew(OpenAuditFile& file, const std::string& dir, const std::string& path) {
  if (support::Status made = support::MakeDirectories(dir, 0700); !made) {
    return std::unexpected(std::move(made).error().Wrap("failed to create log directory: "));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(support::SystemError("open", path, errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(support::SystemError("stat", path, err));
  }
  if (file.fd >= 0) ::close(file.fd);
  file = {fd, opened.st_dev, opened.st_ino, false};
  return {};
}

// Whether the open file still has a name somewhere (renamed is fine; removed is not).
bool stillNamed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The process log's line for a path that could not be opened, and whether lines go on to the file
// opened before.
void reportReopenFailure(const std::string& path, const support::Error& error, bool keptOldFile) {
  support::LogLine("⚠️  Could not reopen the audit log " + path + ": " + error.message() +
                   (keptOldFile ? " - still writing to the file opened before" : ""));
}

support::Status ensureOpen(OpenAuditFile& file, const std::string& dir, const std::string& path) {
  struct stat current {};
  if (file.fd >= 0 && ::stat(path.c_str(), &current) == 0 && current.st_dev == file.dev && current.st_ino == file.ino) {
    return {};
  }
  support::Status opened = openAnew(file, dir, path);
  if (opened) return {};
  if (file.fd >= 0 && stillNamed(file.fd)) {
    if (!file.stale) reportReopenFailure(path, opened.error(), true);
    file.stale = true;
    return {};
  }
  if (file.fd >= 0) {
    ::close(file.fd);
    file = {};
  }
  return opened;
}

}  // namespace

support::Status ReopenFile() {
  const std::string path = auditPath();
  std::lock_guard lock(fileLock());
  OpenAuditFile& file = openAuditFile();
  support::Status opened = openAnew(file, auditDirectory(), path);
  if (!opened) {
    reportReopenFailure(path, opened.error(), file.fd >= 0);
    file.stale = file.fd >= 0;
  }
  return opened;
}

support::Status writeToFile(std::string_view line) {
  std::string record(line);
  record += '\n';
  return writeRecordsToFile(record);
}

support::Status writeRecordsToFile(std::string_view records) {
  const std::string dir = auditDirectory();
  const std::string path = auditPath();
  std::lock_guard lock(fileLock());
  OpenAuditFile& file = openAuditFile();
  TRY(ensureOpen(file, dir, path));
  // One write for all the lines, or none: a short write (a full disk) is cut back off, so the
  // file never ends in part of a line. The file is opened for appending, so the part written is
  // its last n bytes.
  ssize_t n;
  do {
    n = ::write(file.fd, records.data(), records.size());
  } while (n < 0 && errno == EINTR);
  int writeErr = n < 0 ? errno : 0;
  const bool shortWrite = n >= 0 && static_cast<std::size_t>(n) != records.size();
  struct stat after {};
  if (shortWrite && ::fstat(file.fd, &after) == 0 && after.st_size >= n) {
    (void)::ftruncate(file.fd, after.st_size - n);
  }
  if (writeErr != 0) return std::unexpected(support::SystemError("write", path, writeErr));
  if (shortWrite) return std::unexpected(support::Error("write " + path + ": short write", support::ErrorKind::Io));
  return {};
}

Logger::Logger(bool enabled, Clock clock)
    : m_enabled(enabled), m_clock(std::move(clock)), m_state(std::make_unique<State>()) {
  if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
}

Logger::~Logger() {
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lock(m_state->lock);
    writer = std::move(m_state->writer);
  }
  if (writer) writer->Stop();
}

void Logger::StartWriter(std::size_t capacity) const {
  if (!m_enabled) return;
  std::lock_guard lock(m_state->lock);
  if (!m_state->writer) m_state->writer = std::make_shared<Writer>(std::max<std::size_t>(capacity, 1));
}

void Logger::LogSystemEvent(std::string_view eventType, std::string_view message, std::string_view source) const {
  logEvent(Kind::Kept, eventType, message, source);
}

void Logger::logEvent(Kind kind, std::string_view eventType, std::string_view message, std::string_view source) const {
  if (!m_enabled) return;
  // Made before the lock is taken, so that callers on other threads wait for it the least.
  std::string line = escapedLine(eventType, message, source);
  State& state = *m_state;
  std::shared_ptr<Writer> writer;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(state.lock);
    const auto now = m_clock();
    flushRepeatsLocked(state, now);
    closeMinuteLocked(state, now);
    number = writeFormattedLocked(state, kind, std::move(line));
    if (number != 0) writer = state.writer;
  }
  // Waited for outside the lock, so that other callers go on queueing meanwhile.
  if (writer) writer->WaitWritten(number);
}

void Logger::LogRefusal(std::string_view eventType, std::string_view message, std::string_view source) const {
  if (!m_enabled) return;
  // Compared as they would be written, so that two lines count as identical exactly when they read
  // the same, and what is held stays within the field limits however long the request's text.
  std::string type = EscapeField(eventType, kFieldLimit);
  std::string text = EscapeField(message, kMessageLimit);
  std::string details = EscapeField(source, kMessageLimit);
  State& state = *m_state;
  std::lock_guard lock(state.lock);
  const auto now = m_clock();
  if (state.held && now - state.first < kRepeatWindow && type == state.eventType && text == state.message &&
      details == state.source) {
    ++state.repeats;
    return;
  }
  flushRepeatsLocked(state, now);
  if (!admitRefusalLocked(state, now)) {
    ++state.suppressed;
    return;
  }
  if (state.writer && !state.writer->HasRoom()) {
    // The writer is behind: this refusal goes the way of those beyond the cap.
    ++state.suppressed;
    return;
  }
  writeEscapedLine(state, Kind::Refusal, type, text, details);
  state.held = true;
  state.eventType = std::move(type);
  state.message = std::move(text);
  state.source = std::move(details);
  state.first = now;
}

support::Status Logger::Close() const {
  if (!m_enabled) return {};
  State& state = *m_state;
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lock(state.lock);
    flushRepeatsLocked(state, m_clock());
    // At shutdown the count is written even though its minute has not ended, or it would be lost.
    writeSuppressedLocked(state);
    queueDroppedLocked(state);
    state.windowOpen = false;
    state.windowLines = 0;
    writer = std::move(state.writer);
  }
  // What is queued is written before the thread ends; lines logged from now on are written by
  // their callers.
  if (writer) writer->Stop();
  return {};
}

std::uint64_t Logger::writeLine(State& state, Kind kind, std::string_view eventType, std::string_view message,
                                std::string_view source) const {
  return writeFormattedLocked(state, kind, escapedLine(eventType, message, source));
}

std::uint64_t Logger::writeEscapedLine(State& state, Kind kind, std::string_view eventType, std::string_view message,
                                       std::string_view source) const {
  return writeFormattedLocked(state, kind, formatLine(eventType, message, source));
}

std::uint64_t Logger::writeFormattedLocked(State& state, Kind kind, std::string line) const {
  if (!state.writer) {
    support::WriteAll(STDERR_FILENO, line + "\n");
    if (support::Status written = writeToFile(line); !written) {
      support::WriteAll(STDERR_FILENO, "Failed to write audit log: " + written.error().message() + "\n");
    }
    return 0;
  }
  Writer& writer = *state.writer;
  // Lines dropped while the queue was full are told of before the first one that fits again.
  if (state.dropped > 0 && writer.HasRoom()) queueDroppedLocked(state);
  const bool mayGoBeyond = kind == Kind::Kept || kind == Kind::Counted;
  const std::uint64_t number = writer.Queue(std::move(line), mayGoBeyond, kind == Kind::Kept);
  if (number == 0) {
    if (kind == Kind::Refusal) {
      ++state.suppressed;
    } else {
      ++state.dropped;
    }
  }
  return kind == Kind::Kept ? number : 0;
}

void Logger::LogAPIEvent(std::string_view path, std::string_view method, std::string_view clientAddress,
                         int status) const {
  if (!m_enabled) return;
  std::string message;
  message.append(EscapeField(method, kFieldLimit)).append(" ").append(EscapeField(path, kFieldLimit));
  message.append(" from ").append(EscapeField(clientAddress, kFieldLimit));
  const std::string source = "Status: " + std::to_string(status);
  if (status == 401 || status == 403) {
    LogRefusal("API", message, source);
  } else {
    // Not waited for: the answer it records goes out meanwhile.
    logEvent(Kind::Trailing, "API", message, source);
  }
}

void Logger::flushRepeatsLocked(State& state, std::chrono::steady_clock::time_point now) const {
  if (state.held && state.repeats > 0) {
    if (admitRefusalLocked(state, now)) {
      // Appended after escaping, so that a source at the length limit cannot cut the count off.
      writeEscapedLine(state, Kind::Refusal, state.eventType, state.message,
                       state.source + " … repeated " + std::to_string(state.repeats) + " times");
    } else {
      // The count line is dropped, so the refusals it stood for are the ones that go unrecorded.
      state.suppressed += state.repeats;
    }
  }
  state.held = false;
  state.repeats = 0;
}

void Logger::closeMinuteLocked(State& state, std::chrono::steady_clock::time_point now) const {
  if (!state.windowOpen || now - state.windowStart < kCapWindow) return;
  writeSuppressedLocked(state);
  state.windowOpen = false;
  state.windowLines = 0;
}

void Logger::queueDroppedLocked(State& state) const {
  if (state.dropped == 0 || !state.writer) return;
  state.writer->Queue(formatLine("AUDIT", "… " + std::to_string(state.dropped) + " lines dropped",
                                 "the audit writer fell behind"),
                      true, false);
  state.dropped = 0;
}

void Logger::writeSuppressedLocked(State& state) const {
  if (state.suppressed == 0) return;
  writeLine(state, Kind::Counted, "AUDIT", "… " + std::to_string(state.suppressed) + " refusals suppressed",
            "over " + std::to_string(kRefusalLinesPerMinute) + " refusal lines in a minute");
  state.suppressed = 0;
}

// Whether one more refusal line may be written now; counts it when it may.
bool Logger::admitRefusalLocked(State& state, std::chrono::steady_clock::time_point now) const {
  closeMinuteLocked(state, now);
  if (!state.windowOpen) {
    state.windowOpen = true;
    state.windowStart = now;
  }
  if (state.windowLines >= kRefusalLinesPerMinute) return false;
  ++state.windowLines;
  return true;
}

}  // namespace orv42::audit
