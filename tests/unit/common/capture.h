// Test helper: captures what is written to a file descriptor (standard output or error), or feeds
// standard input from a text.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv42::testing {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : m_fd(fd) {
    char path[] = "/tmp/orv42-capture-XXXXXX";
    m_tmp = ::mkstemp(path);
    ::unlink(path);
    m_saved = ::dup(fd);
    ::dup2(m_tmp, fd);
  }
  ~CaptureFd() { restore(); }

  // Stops capturing and returns everything written meanwhile.
  std::string Finish() {
    restore();
    std::string out;
    ::lseek(m_tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(m_tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (m_saved >= 0) {
      ::dup2(m_saved, m_fd);
      ::close(m_saved);
      m_saved = -1;
    }
  }
  int m_fd;
  int m_tmp = -1;
  int m_saved = -1;
};

// Replaces standard input with a pipe holding the text (then end of input) for its lifetime.
class FeedStdin {
 public:
  explicit FeedStdin(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fds[1]);
    m_saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~FeedStdin() {
    ::dup2(m_saved, STDIN_FILENO);
    ::close(m_saved);
  }

 private:
  int m_saved = -1;
};

}  // namespace orv42::testing
