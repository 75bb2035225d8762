// Fuzz target: raw bytes from a client into the real HTTP transport and the real service frame
// (Host check, router, token guard, generation routes, pages). One end of a socket pair is adopted by
// the transport as an accepted connection; the input is written to the other end, which then stops
// sending and reads the answer until the service closes. The worker pool has no queue places, so the
// memory-hard routes are refused as busy after the guard and the method check and no Argon2id run
// slows the fuzzer down. Checks: every answer is an HTTP response; a client that does not hold the
// token never gets it back nor a successful API answer; the service always ends the connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/web/transport/http_server.h"
#include "internal/orv42/web/frame/server.h"
#include "pkg/shared/wordlists/store.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace orv42::web;

// Short on purpose: the fuzzer's dictionary and seeds carry it.
constexpr std::string_view kToken = "fuzztoken";

// The service and its transport, started once and shared by every input.
struct Service {
  orv42::audit::Logger logger{false};
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> keepRunning;

  Service() {
    orv42::wordlists::InitializeWordlists();
    if (!orv42::core::EnsureWordlistLoaded()) std::abort();
    server = std::make_unique<Server>(
        FileSet{{"orv.html", "<p>{{TOKEN}}</p>"}, {"orv.js", "console.log(1);"}, {"orv.css", "b{}"}}, false, logger,
        ServerOptions{.work = WorkQueue::Size{1, 0}});
    server->SetToken(std::string(kToken));
    ServerConfig config;
    config.Mode = "internal";
    server->SetConfig(config);
    server->SetListenAddr("127.0.0.1:9990");
    (void)server->router();
    HttpServerOptions options;
    options.readTimeout = std::chrono::seconds(2);
    options.writeTimeout = std::chrono::seconds(2);
    options.idleTimeout = std::chrono::seconds(2);
    options.ioThreads = 1;
    http = std::make_unique<HttpServer>(
        server->io(), [this](const Request& r, Responder respond) { server->Serve(r, std::move(respond)); }, options);
    // Without a listener nothing else keeps the I/O thread in its loop between inputs.
    keepRunning = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(server->io().get_executor());
    http->Start();
  }
};

Service& service() {
  // Never destroyed: the I/O thread may still be closing the last connection when the process ends.
  static Service* s = new Service();
  return *s;
}

// Writes all of data while reading whatever comes back (so that pipelined answers cannot fill the
// socket and stall both sides), then stops sending and reads until the service closes.
std::string exchange(int fd, std::string_view data) {
  std::string answer;
  std::size_t sent = 0;
  bool writing = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[16384];
  for (;;) {
    if (writing && sent == data.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, 1000);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
               "the service neither answered nor closed the connection; answer so far: " + answer.substr(0, 300));
    if (ready <= 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        writing = false;  // the service closed its end: read what it said
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return answer;
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return answer;
      }
    }
  }
}

void checkAnswer(std::string_view input, const std::string& answer) {
  if (answer.empty()) return;
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
             "an answer that is not an HTTP response: " + answer.substr(0, 200));
  // The token can only be presented literally or percent-encoded in the query. Redirects echo the
  // query, so a request that carries the words looked for below is not judged by them either.
  for (std::string_view word : {kToken, std::string_view("%"), std::string_view("success")}) {
    if (input.find(word) != std::string_view::npos) return;
  }
  FUZZ_CHECK(answer.find(kToken) == std::string::npos, "the token reached a client without it: " + answer.substr(0, 300));
  FUZZ_CHECK(answer.find("\"success\":true") == std::string::npos,
             "an API success without the token: " + answer.substr(0, 300));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tcp::socket socket(net::make_strand(s.http->io()));
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fds[0], ec);
  if (ec) std::abort();
  // Handed over from the first loop, as an accepted connection is.
  const auto strand = socket.get_executor();
  net::post(strand, [http = s.http.get(), socket = std::move(socket)]() mutable {
    http->Adopt(std::move(socket));
  });
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answer = exchange(fds[1], input);
  ::close(fds[1]);
  checkAnswer(input, answer);
  return 0;
}
