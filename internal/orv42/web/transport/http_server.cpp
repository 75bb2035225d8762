// The HTTP/1.1 transport's entry: owns the event loops (or borrows the first), the listener and the
// connection tracker, and runs one I/O thread per loop. Connections themselves are served by sessions.
#include "internal/orv42/web/transport/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/orv42/support/log.h"
#include "internal/orv42/web/transport/connection_tracker.h"
#include "internal/orv42/web/transport/listener.h"
#include "internal/orv42/web/transport/session.h"

namespace orv42::web {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

HttpServer::HttpServer(net::io_context& io, AsyncHandler handler, HttpServerOptions options)
    : m_io(io),
      m_handler(std::move(handler)),
      m_options(options),
      m_tracker(std::make_shared<detail::ConnectionTracker>(m_options.maxConnections, m_options.strangerBodyBudget)) {
  makeLoops();
}

HttpServer::HttpServer(AsyncHandler handler, HttpServerOptions options)
    : m_ownIo(std::make_unique<net::io_context>(1)),
      m_io(*m_ownIo),
      m_handler(std::move(handler)),
      m_options(options),
      m_tracker(std::make_shared<detail::ConnectionTracker>(m_options.maxConnections, m_options.strangerBodyBudget)) {
  makeLoops();
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : HttpServer(AsyncHandler([handler = std::move(handler)](const Request& request, Responder respond) {
                   respond(handler(request));
                 }),
                 options) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::makeLoops() {
  m_loops.push_back(&m_io);
  for (std::size_t i = 1; i < std::max<std::size_t>(m_options.ioThreads, 1); ++i) {
    // One thread runs each loop: the hint spares it the locking that several would need.
    m_ownLoops.push_back(std::make_unique<net::io_context>(1));
    m_loops.push_back(m_ownLoops.back().get());
    m_keepRunning.push_back(net::make_work_guard(*m_ownLoops.back()));
  }
  m_listener = std::make_unique<detail::Listener>(
      m_io, [this]() -> net::io_context& { return nextLoop(); }, m_handler, m_options, m_tracker);
}

// Connections are handed round the loops in turn: with clients that keep their connections, each
// loop carries its share of them.
net::io_context& HttpServer::nextLoop() {
  return *m_loops[m_turn.fetch_add(1, std::memory_order_relaxed) % m_loops.size()];
}

support::Status HttpServer::Listen(std::string_view address) { return m_listener->Listen(address); }

unsigned short HttpServer::Port() const { return m_listener->Port(); }

void HttpServer::Adopt(tcp::socket socket) {
  detail::LoopSocket onLoop(nextLoop());
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp protocol = ec ? tcp::v4() : local.protocol();  // a socket without an IP address (a pair, in tests)
  const int fd = socket.release(ec);
  if (ec) return;
  onLoop.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  detail::ServeConnection(std::move(onLoop), m_handler, m_options, m_tracker);
}

void HttpServer::Run() {
  Start();
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

void HttpServer::Start() {
  if (!m_threads.empty()) return;
  for (net::io_context* loop : m_loops) {
    m_threads.emplace_back([this, loop] {
      // An exception from a completion handler ends only the connection it belonged to (its
      // handler, and with it the connection, is gone); the I/O thread goes on serving.
      for (;;) {
        try {
          loop->run();
          break;
        } catch (const std::exception& e) {
          support::LogLine(std::string("⚠️  Connection closed after an internal error: ") + e.what());
        } catch (...) {
          support::LogLine("⚠️  Connection closed after an internal error");
        }
      }
      // The first loop ends when the service stops it (or, without a listener, when it has nothing
      // left to do): the loops of this server's own end with it.
      if (loop == &m_io) stopOwnLoops();
    });
  }
}

void HttpServer::stopOwnLoops() {
  for (auto& loop : m_ownLoops) loop->stop();
}

std::size_t HttpServer::liveConnections() const { return m_tracker->live(); }

void HttpServer::Stop() {
  if (m_stopped.exchange(true)) return;
  m_listener->Close();
  m_io.stop();
  stopOwnLoops();
  for (std::thread& t : m_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace orv42::web
