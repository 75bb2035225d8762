// The HTTP/1.1 transport's entry: owns the I/O context (or borrows one), the listener and the
// connection tracker, and runs the I/O threads. Connections themselves are served by sessions.
#include "internal/orv42/web/transport/http_server.h"

#include <unistd.h>

#include <boost/asio/strand.hpp>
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
      m_tracker(std::make_shared<detail::ConnectionTracker>(m_options.maxConnections, m_options.strangerBodyBudget)),
      m_listener(std::make_unique<detail::Listener>(m_io, m_handler, m_options, m_tracker)) {}

HttpServer::HttpServer(AsyncHandler handler, HttpServerOptions options)
    : m_ownIo(std::make_unique<net::io_context>(static_cast<int>(options.ioThreads))),
      m_io(*m_ownIo),
      m_handler(std::move(handler)),
      m_options(options),
      m_tracker(std::make_shared<detail::ConnectionTracker>(m_options.maxConnections, m_options.strangerBodyBudget)),
      m_listener(std::make_unique<detail::Listener>(m_io, m_handler, m_options, m_tracker)) {}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : HttpServer(AsyncHandler([handler = std::move(handler)](const Request& request, Responder respond) {
                   respond(handler(request));
                 }),
                 options) {}

HttpServer::~HttpServer() { Stop(); }

support::Status HttpServer::Listen(std::string_view address) { return m_listener->Listen(address); }

unsigned short HttpServer::Port() const { return m_listener->Port(); }

void HttpServer::Adopt(tcp::socket socket) {
  // The connection moves onto a strand of this server's context.
  detail::StrandSocket onStrand(net::make_strand(m_io));
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp protocol = ec ? tcp::v4() : local.protocol();  // a socket without an IP address (a pair, in tests)
  const int fd = socket.release(ec);
  if (ec) return;
  onStrand.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  detail::ServeConnection(std::move(onStrand), m_handler, m_options, m_tracker);
}

void HttpServer::Run() {
  Start();
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

void HttpServer::Start() {
  if (!m_threads.empty()) return;
  for (std::size_t i = 0; i < m_options.ioThreads; ++i) {
    m_threads.emplace_back([this] {
      // An exception from a completion handler ends only the connection it belonged to (its
      // handler, and with it the connection, is gone); the I/O thread goes on serving.
      for (;;) {
        try {
          m_io.run();
          return;
        } catch (const std::exception& e) {
          support::LogLine(std::string("⚠️  Connection closed after an internal error: ") + e.what());
        } catch (...) {
          support::LogLine("⚠️  Connection closed after an internal error");
        }
      }
    });
  }
}

std::size_t HttpServer::liveConnections() const { return m_tracker->live(); }

void HttpServer::Stop() {
  if (m_stopped) return;
  m_stopped = true;
  m_listener->Close();
  m_io.stop();
  for (std::thread& t : m_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace orv42::web
