// The process log: date-time prefixed lines on standard error, and fatal lines that end the process.
#include "internal/orv42/support/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/orv42/support/timefmt.h"

namespace orv42::support {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void LogFatal(std::string_view message) {
  LogLine(message);
  std::exit(1);
}

}  // namespace orv42::support
