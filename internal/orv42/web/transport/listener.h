// The HTTP transport's listener (internal): binds the address, accepts connections one after the
// other and hands each to an event loop, where its session starts; makes room at the connection cap
// and rides out a shortage of descriptors.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/http_server.h"
#include "internal/orv42/web/transport/session.h"

namespace orv42::web::detail {

class ConnectionTracker;

class Listener {
 public:
  // The loop a new connection is served on, chosen for each.
  using LoopPicker = std::function<boost::asio::io_context&()>;

  // Accepts on io; each connection goes to the loop nextLoop names and stays there. The handler and
  // the options are the server's own and must outlive the listener.
  Listener(boost::asio::io_context& io, LoopPicker nextLoop, const AsyncHandler& handler,
           const HttpServerOptions& options, std::shared_ptr<ConnectionTracker> tracker);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds "host:port" and starts accepting; errors begin with "listen tcp <address>: ".
  support::Status Listen(std::string_view address);
  // The bound port; 0 when not bound.
  unsigned short Port() const;
  // Stops accepting; connections already served go on.
  void Close();

 private:
  void accept();
  // One accepted connection (or the accept's error); rearmed tells whether the next accept is armed.
  void onAccepted(boost::system::error_code ec, LoopSocket socket, bool& rearmed);

  boost::asio::io_context& m_io;
  LoopPicker m_nextLoop;
  const AsyncHandler& m_handler;
  const HttpServerOptions& m_options;
  std::shared_ptr<ConnectionTracker> m_tracker;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_backoff;
};

}  // namespace orv42::web::detail
