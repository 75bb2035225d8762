// The HTTP/1.1 transport: accepts connections on Asio, reads requests with deadlines and size
// limits, runs the handler of each request on a worker pool (handlers may block for seconds) and
// writes the answer back. It knows nothing of the routes it serves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/http.h"

namespace orv42::web {

struct HttpServerOptions {
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{120};
  std::size_t bodyLimit = 1024 * 1024;    // larger bodies get 413 and are not read further
  std::size_t headerLimit = 64 * 1024;    // larger headers get 431
  std::size_t workerThreads = 64;         // handlers that wait (polls, callbacks) hold a worker each
  std::size_t ioThreads = 2;
  // Requests for which this answers true are handled on the I/O thread itself, saving two thread
  // hand-offs; only for handlers that never block (health check, static files).
  std::function<bool(const Request&)> runInline;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[v6]:port"; an empty host means every interface; port 0 picks a free one).
  support::Status Listen(std::string_view address);
  // The bound port (after Listen).
  unsigned short Port() const;
  // Serves on the I/O threads until Stop; returns when they end.
  void Run();
  // Starts serving on background threads and returns at once.
  void Start();
  void Stop();

  // The I/O context, for timers that live beside the server.
  boost::asio::io_context& io() { return m_io; }

 private:
  void accept();

  Handler m_handler;
  HttpServerOptions m_options;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::thread_pool m_workers;
  std::vector<std::thread> m_threads;
  bool m_stopped = false;
};

// Splits "host:port" as a listener expects it; errors name the address.
support::Status SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace orv42::web
