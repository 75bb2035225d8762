// The HTTP/1.1 transport: accepts connections on Asio, reads requests with deadlines and size
// limits, hands each request to the handler on the I/O thread together with a responder, and
// writes the answer back whenever the responder is called. It knows nothing of the routes it
// serves; handlers that must wait or compute answer later and hold no I/O thread meanwhile.
// HttpServer is the entry; its parts are the listener (listener.h), one session per connection
// (session.h) and the connection tracker (connection_tracker.h).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/http.h"

namespace orv42::web {

class TlsContext;

struct HttpServerOptions {
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{120};
  std::size_t bodyLimit = 1024 * 1024;    // larger bodies get 413 and are not read further
  std::size_t headerLimit = 64 * 1024;    // larger headers get 431
  // Event loops, each run by one I/O thread of its own; connections are handed round them as they
  // are accepted and stay on theirs. The first loop is the server's I/O context (see HttpServer).
  std::size_t ioThreads = 2;
  // Beyond this many connections a new client makes the longest-idle connection close, or when
  // none is idle, the longest-waiting request that may be evicted (a long poll) answer and close.
  std::size_t maxConnections = 10000;
  // Behind a trusted reverse proxy the client is the last X-Forwarded-For entry, not the peer.
  bool trustProxy = false;
  // Whether a request (its target and header fields only, before its body) comes from a trusted
  // caller (the operator). Bodies of all other requests share strangerBodyBudget bytes; a body that
  // does not fit is answered 503 and its connection closed. No predicate: every request is a stranger's.
  std::function<bool(const Request&)> trusted{};
  std::size_t strangerBodyBudget = 64 * 1024 * 1024;
  // Set: every connection speaks TLS with the pair in force when it is accepted (tls.h), and answers
  // carry Strict-Transport-Security. Null: plain HTTP.
  std::shared_ptr<TlsContext> tls{};
};

namespace detail {
class ConnectionTracker;
class Listener;
}  // namespace detail

class HttpServer {
 public:
  // Serves on the given I/O context (shared with the service's timers) as its first loop, and on
  // ioThreads - 1 loops of its own. Start runs the given context on one thread, so it must not be
  // run elsewhere at the same time.
  HttpServer(boost::asio::io_context& io, AsyncHandler handler, HttpServerOptions options = {});
  // Serves on loops of its own only.
  explicit HttpServer(AsyncHandler handler, HttpServerOptions options = {});
  explicit HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[v6]:port"; an empty host means every interface; port 0 picks a free one).
  support::Status Listen(std::string_view address);
  // The bound port (after Listen).
  unsigned short Port() const;
  // Serves one already connected socket as if it had been accepted (tests and fuzzing hand in one
  // end of a socket pair). Whatever executor the socket had, its descriptor moves onto the next
  // loop. Unlike an accepted connection, it makes no room at the connection cap.
  void Adopt(boost::asio::ip::tcp::socket socket);
  // Serves on the I/O threads until Stop (or until the first loop stops or runs out of work, which
  // stops the others); returns when they end.
  void Run();
  // Starts serving on background threads and returns at once.
  void Start();
  void Stop();

  // The first loop: the listener's, and the one given to the constructor.
  boost::asio::io_context& io() { return m_io; }
  std::size_t liveConnections() const;

 private:
  void makeLoops();
  boost::asio::io_context& nextLoop();
  void stopOwnLoops();

  // Loops this server made, destroyed last (their queues may still hold sessions).
  std::vector<std::unique_ptr<boost::asio::io_context>> m_ownLoops;
  std::unique_ptr<boost::asio::io_context> m_ownIo;
  boost::asio::io_context& m_io;
  // Every loop, the first one first.
  std::vector<boost::asio::io_context*> m_loops;
  // Keep the loops of this server's own running while they have no connection.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_keepRunning;
  std::atomic<std::size_t> m_turn{0};
  AsyncHandler m_handler;
  HttpServerOptions m_options;
  std::shared_ptr<detail::ConnectionTracker> m_tracker;  // shared with every session
  std::unique_ptr<detail::Listener> m_listener;
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stopped{false};
};

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in force
// (1024 when it cannot be read, 2^20 for "unlimited").
std::size_t RaiseDescriptorLimit();

// Splits "host:port" as a listener expects it; errors name the address.
support::Status SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace orv42::web
