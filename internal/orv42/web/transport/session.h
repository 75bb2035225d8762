// One HTTP connection of the transport (internal): reads requests with deadlines and size limits,
// hands each to the handler with a responder, writes the answer whenever it comes and keeps the
// connection alive between requests, marked in the connection tracker while it may be evicted.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/http_server.h"

namespace orv42::web::detail {

class ConnectionTracker;

// Every connection lives on one event loop (an io_context run by exactly one thread) for its whole
// life, so its steps never run at the same time and need no strand. Naming the executor's type,
// rather than erasing it behind any_io_executor, spares each asynchronous step copying and
// destroying a type-erased executor.
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::ip::tcp::socket::rebind_executor<LoopExecutor>::other;

// Serves one connected socket until the connection ends; counts it in the tracker while it lives.
// It may be called on any thread: the connection is counted at once and its steps run on the
// socket's own loop. The handler and the options are the server's own and must outlive the
// connection's work on the loop.
void ServeConnection(LoopSocket socket, const AsyncHandler& handler, const HttpServerOptions& options,
                     std::shared_ptr<ConnectionTracker> tracker);

}  // namespace orv42::web::detail
