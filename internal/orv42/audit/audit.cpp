// The audit log: security events as single lines on standard error and in ./log/orv42/audit.log.
#include "internal/orv42/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>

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

// The last refusal written, and how many identical ones were held back since.
struct RepeatState {
  std::mutex lock;
  std::string key;
  std::string message;
  std::string source;
  std::uint64_t repeats = 0;
  std::chrono::steady_clock::time_point first{};
};

namespace {

RepeatState& repeatState() {
  static RepeatState state;
  return state;
}

constexpr std::chrono::seconds kRepeatWindow{10};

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
struct OpenAuditFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

OpenAuditFile& openAuditFile() {
  static OpenAuditFile file;
  return file;
}

support::Status ensureOpen(OpenAuditFile& file, const std::string& dir, const std::string& path) {
  struct stat current {};
  if (file.fd >= 0 && ::stat(path.c_str(), &current) == 0 && current.st_dev == file.dev && current.st_ino == file.ino) {
    return {};
  }
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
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
  file = {fd, opened.st_dev, opened.st_ino};
  return {};
}

}  // namespace

support::Status writeToFile(std::string_view line) {
  const std::string dir(kLogDirectory);
  const std::string path = dir + "/" + std::string(kLogFileName);
  std::string record(line);
  record += '\n';
  std::lock_guard lock(fileLock());
  OpenAuditFile& file = openAuditFile();
  TRY(ensureOpen(file, dir, path));
  // One write for the whole line, or none: a short write (a full disk) is cut back off, so the
  // file never ends in half a line. The file is opened for appending, so the part written is
  // its last n bytes.
  ssize_t n;
  do {
    n = ::write(file.fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  int writeErr = n < 0 ? errno : 0;
  const bool shortWrite = n >= 0 && static_cast<std::size_t>(n) != record.size();
  struct stat after {};
  if (shortWrite && ::fstat(file.fd, &after) == 0 && after.st_size >= n) {
    (void)::ftruncate(file.fd, after.st_size - n);
  }
  if (writeErr != 0) return std::unexpected(support::SystemError("write", path, writeErr));
  if (shortWrite) return std::unexpected(support::Error("write " + path + ": short write", support::ErrorKind::Io));
  return {};
}

void Logger::LogSystemEvent(std::string_view eventType, std::string_view message, std::string_view source) const {
  if (!m_enabled) return;
  flushRepeats();
  writeLine(eventType, message, source);
}

void Logger::writeLine(std::string_view eventType, std::string_view message, std::string_view source) const {
  // Request-supplied text may hide in any field: control characters never reach the line.
  const std::string type = EscapeField(eventType, kFieldLimit);
  const std::string text = EscapeField(message, kMessageLimit);
  const std::string details = EscapeField(source, kMessageLimit);
  eventType = type;
  message = text;
  source = details;
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict overlap for "[" + std::string.
  std::string line = "[";
  line.append(support::RFC3339Local(std::chrono::system_clock::now())).append("] ");
  line.append(eventType).append(": ").append(message).append(" - ").append(source);
  support::WriteAll(STDERR_FILENO, line + "\n");
  if (support::Status written = writeToFile(line); !written) {
    support::WriteAll(STDERR_FILENO, "Failed to write audit log: " + written.error().message() + "\n");
  }
}

void Logger::LogAPIEvent(std::string_view path, std::string_view method, std::string_view clientAddress,
                         int status) const {
  if (!m_enabled) return;
  std::string message;
  message.append(EscapeField(method, kFieldLimit)).append(" ").append(EscapeField(path, kFieldLimit));
  message.append(" from ").append(EscapeField(clientAddress, kFieldLimit));
  const std::string source = "Status: " + std::to_string(status);
  if (status == 401 || status == 403) {
    // A flood of identical refusals from one client becomes one line and a count.
    RepeatState& state = repeatState();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state.lock);
    const std::string key = message + "\n" + source;
    if (key == state.key && now - state.first < kRepeatWindow) {
      ++state.repeats;
      return;
    }
    flushRepeatsLocked(state);
    state.key = key;
    state.message = message;
    state.source = source;
    state.first = now;
    writeLine("API", message, source);
    return;
  }
  flushRepeats();
  writeLine("API", message, source);
}

void Logger::flushRepeats() const {
  RepeatState& state = repeatState();
  std::lock_guard lock(state.lock);
  flushRepeatsLocked(state);
}

void Logger::flushRepeatsLocked(RepeatState& state) const {
  if (state.repeats > 0) {
    writeLine("API", state.message, state.source + " … repeated " + std::to_string(state.repeats) + " times");
  }
  state.repeats = 0;
  state.key.clear();
}

}  // namespace orv42::audit
