// Test helper: a real redis-server (Debian's) on a free loopback port, in a scratch directory, with
// append-only persistence; stopped (and restartable on the same port and data) by the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/common/wait_until.h"

namespace orv42::testing {

class RedisServerProcess {
 public:
  // password: required of clients when not empty.
  explicit RedisServerProcess(std::string password = {}) : m_password(std::move(password)) {
    char tmpl[] = "/tmp/orv42-redis-XXXXXX";
    m_dir = ::mkdtemp(tmpl);
    m_port = freePort();
    Start();
  }
  ~RedisServerProcess() {
    Stop();
    std::error_code ignored;  // a destructor does not throw: a leftover scratch directory harms nothing
    std::filesystem::remove_all(m_dir, ignored);
  }
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  int port() const { return m_port; }
  std::string url() const {
    return "redis://" + (m_password.empty() ? std::string() : ":" + m_password + "@") + "127.0.0.1:" +
           std::to_string(m_port);
  }

  // Starts the server and waits (bounded) until it accepts connections; false when it does not.
  bool Start() {
    std::vector<std::string> args{"/usr/bin/redis-server", "--port", std::to_string(m_port), "--bind", "127.0.0.1",
                                  "--dir", m_dir.string(), "--save", "", "--appendonly", "yes", "--appendfsync",
                                  "always", "--daemonize", "no", "--logfile", (m_dir / "redis.log").string()};
    if (!m_password.empty()) {
      args.push_back("--requirepass");
      args.push_back(m_password);
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      // A process group of its own, so that Stop() also ends the children redis forks (an append-only
      // file rewrite, a copy for a replica); its log goes to its file, never to the test's output,
      // which the test runner reads until every holder closes it.
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(m_pid, m_pid);  // also here: the group exists whichever of the two runs first
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Kills the server and the children it forked at once (SIGKILL, as a crash), reaps it, and waits
  // (bounded) until none of its group is left to write into its directory.
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    WaitUntil([group = m_pid] { return !groupRuns(group); }, "the children of the stopped redis-server to end");
    m_pid = -1;
  }

 private:
  // Whether a process of the group still runs (a zombie no longer writes, and a container's first
  // process may never reap the orphans it inherits).
  static bool groupRuns(pid_t group) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
      if (f == nullptr) continue;
      char line[512] = {};
      const bool read = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      const char* end = read ? std::strrchr(line, ')') : nullptr;  // after the command's name
      char state = 0;
      int parent = 0, pgrp = 0;
      if (end != nullptr && std::sscanf(end + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
          state != 'Z' && state != 'X') {
        return true;
      }
    }
    return false;
  }

  // A loopback port nothing listens on, outside the ports the kernel gives outgoing connections: a
  // test running beside this one could otherwise be given it between this check and the server's bind
  // (or its restart on the same port).
  static int freePort() {
    int low = 32768, high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
      std::fclose(f);
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(10000, 65535);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = ports(pick);
      if (port >= low && port <= high) continue;
      if (bindable(port)) return port;
    }
    return 0;  // the server then fails to start, and the test says so
  }

  static bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string m_password;
  std::filesystem::path m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace orv42::testing
