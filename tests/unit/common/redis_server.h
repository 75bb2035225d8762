// Test helper: a real redis-server (Debian's) on a free loopback port, in a scratch directory, with
// append-only persistence; stopped (and restartable on the same port and data) by the test.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    std::filesystem::remove_all(m_dir);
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
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Kills the server at once (SIGKILL, as a crash) and reaps it.
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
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
