// The audit log: security events as single lines on standard error and in ./log/orv42/audit.log.
#include "internal/orv42/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "internal/orv42/support/log.h"
#include "internal/orv42/support/timefmt.h"

namespace orv42::audit {

namespace {

support::Error errnoError(std::string_view op, std::string_view path, int err) {
  return support::Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err), support::ErrorKind::Io);
}

// Like mkdir -p with the given mode for every directory it creates.
support::Status makeDirectories(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == ".") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(errnoError("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errnoError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errnoError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace

support::Status writeToFile(std::string_view line) {
  const std::string dir(kLogDirectory);
  if (support::Status made = makeDirectories(dir, 0700); !made) {
    return std::unexpected(std::move(made).error().Wrap("failed to create log directory: "));
  }
  const std::string path = dir + "/" + std::string(kLogFileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  std::string record(line);
  record += '\n';
  // One write so that lines from concurrent events never split each other.
  ssize_t n;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  int writeErr = n < 0 ? errno : 0;
  ::close(fd);
  if (writeErr != 0) return std::unexpected(errnoError("write", path, writeErr));
  if (static_cast<std::size_t>(n) != record.size()) {
    return std::unexpected(support::Error("write " + path + ": short write", support::ErrorKind::Io));
  }
  return {};
}

void Logger::LogSystemEvent(std::string_view eventType, std::string_view message, std::string_view source) const {
  if (!m_enabled) return;
  std::string line = "[" + support::RFC3339Local(std::chrono::system_clock::now()) + "] ";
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
  message.append(method).append(" ").append(path).append(" from ").append(clientAddress);
  LogSystemEvent("API", message, "Status: " + std::to_string(status));
}

}  // namespace orv42::audit
