// One HTTP connection of the transport (internal): reads requests with deadlines and size limits,
// hands each to the handler with a responder, writes the answer whenever it comes and keeps the
// connection alive between requests, marked in the connection tracker while it may be evicted.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/http_server.h"

namespace orv42::web::detail {

class ConnectionTracker;

// Every connection runs on its own strand. Naming the strand's type, rather than erasing it behind
// any_io_executor, spares each asynchronous step copying and destroying a type-erased executor.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using StrandSocket = boost::asio::ip::tcp::socket::rebind_executor<Strand>::other;

// Serves one connected socket until the connection ends; counts it in the tracker while it lives.
// The handler and the options are the server's own and must outlive the connection's work on the
// I/O context.
void ServeConnection(StrandSocket socket, const AsyncHandler& handler, const HttpServerOptions& options,
                     std::shared_ptr<ConnectionTracker> tracker);

}  // namespace orv42::web::detail
