// The HTTP transport's listener: the bind, the accept loop and the process's descriptor limit.
#include "internal/orv42/web/transport/listener.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "internal/orv42/support/log.h"
#include "internal/orv42/web/transport/connection_tracker.h"

namespace orv42::web {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

support::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const std::string quoted = "address " + std::string(address);
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return support::Fail(quoted + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return support::Fail(quoted + ": missing port in address");
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return {};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return support::Fail(quoted + ": missing port in address");
  if (address.find(':') != colon) return support::Fail(quoted + ": too many colons in address");
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return {};
}

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

namespace detail {

Listener::Listener(net::io_context& io, LoopPicker nextLoop, const AsyncHandler& handler,
                   const HttpServerOptions& options, std::shared_ptr<ConnectionTracker> tracker)
    : m_io(io),
      m_nextLoop(std::move(nextLoop)),
      m_handler(handler),
      m_options(options),
      m_tracker(std::move(tracker)),
      m_acceptor(m_io),
      m_backoff(m_acceptor.get_executor()) {}

support::Status Listener::Listen(std::string_view address) {
  std::string host, port;
  TRY_WRAP(SplitHostPort(address, host, port), "listen tcp " + std::string(address) + ": ");
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  boost::system::error_code ec;
  tcp::resolver resolver(m_io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port.empty() ? "0" : port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return support::Fail(prefix + (ec ? ec.message() : "no address"));
  tcp::endpoint endpoint = results.begin()->endpoint();
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (!ec) m_acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    return support::Fail(prefix + "bind: " + ec.message());
  }
  accept();
  return {};
}

unsigned short Listener::Port() const {
  boost::system::error_code ec;
  return m_acceptor.local_endpoint(ec).port();
}

void Listener::Close() {
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
}

void Listener::accept() {
  // The new socket belongs to the loop it is served on; the accept itself completes here.
  m_acceptor.async_accept(m_nextLoop().get_executor(), [this](boost::system::error_code ec, LoopSocket socket) {
    // Whatever happens to this connection, the next one is accepted: an exception while setting
    // it up (memory, descriptors) ends only this connection.
    bool rearmed = false;
    try {
      onAccepted(ec, std::move(socket), rearmed);
      return;
    } catch (const std::exception& e) {
      support::LogLine(std::string("⚠️  Connection closed while being set up: ") + e.what());
    } catch (...) {
      support::LogLine("⚠️  Connection closed while being set up");
    }
    if (!rearmed && m_acceptor.is_open()) accept();
  });
}

void Listener::onAccepted(boost::system::error_code ec, LoopSocket socket, bool& rearmed) {
  if (ec == net::error::operation_aborted) return;
  if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
      ec == net::error::no_memory) {
    // Out of descriptors: make room, and wait a moment instead of spinning on the error.
    metrics::ConnectionRefused(metrics::ConnectionRefusal::Descriptors);
    m_tracker->MakeRoom();
    m_backoff.expires_after(std::chrono::milliseconds(50));
    m_backoff.async_wait([this](boost::system::error_code wec) {
      if (wec != net::error::operation_aborted) accept();
    });
    rearmed = true;
    return;
  }
  // Re-armed before this connection is set up, so that nothing that happens to it stops accepting.
  accept();
  rearmed = true;
  if (!ec) {
    // The cap is one count for the whole process, kept here; the session runs on its own loop.
    m_tracker->AdmitNewcomer();
    ServeConnection(std::move(socket), m_handler, m_options, m_tracker);
  }
}

}  // namespace detail

}  // namespace orv42::web
