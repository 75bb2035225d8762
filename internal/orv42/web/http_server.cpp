// The HTTP/1.1 transport: accepts connections on Asio, reads requests with deadlines and size
// limits, hands each request to the handler with a responder and writes the answer back when the
// responder is called. It knows nothing of the routes it serves.
#include "internal/orv42/web/http_server.h"

#include "internal/orv42/crypto/wipe.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <ctime>
#include <optional>

namespace orv42::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

// Splits without judging the parts: "[::1]:80" gives "::1" and "80", ":9990" gives an empty host,
// and "host:" gives an empty port. Callers have to deal with empty parts and with a port that is
// no number. On failure host and port are left untouched.
support::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const std::string quoted = "address " + std::string(address);
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return support::Fail(quoted + ": missing ']' in address");
    // The test for the end of the text comes first, so that "[::1]" is refused without reading
    // past it.
    if (close + 1 >= address.size() || address[close + 1] != ':') return support::Fail(quoted + ": missing port in address");
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return {};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return support::Fail(quoted + ": missing port in address");
  // Two colons without brackets are ambiguous: in "::1:80" the port cannot be told from the
  // address, so IPv6 needs the brackets.
  if (address.find(':') != colon) return support::Fail(quoted + ": too many colons in address");
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return {};
}

namespace {

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  // gmtime_r fills a local struct; plain gmtime shares one between threads, and replies are
  // written on several.
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  // The peer may already be gone when the connection is set up; its address is then empty text and
  // no error.
  if (ec) return "";
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// Request bodies and the read buffer may hold secrets: both wipe their memory when released.
using SecureBody = http::basic_string_body<char, std::char_traits<char>, crypto::WipingAllocator<char>>;
using SecureBuffer = beast::basic_flat_buffer<crypto::WipingAllocator<char>>;

// One connection, running readHeader, onHeader, readBody, onRead, handler, reply, and back to
// readHeader while it is kept alive. Each pending operation holds a shared_ptr to the session,
// which is what keeps it alive; when none is left the session is destroyed. The steps run on the
// connection's strand, so the members need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const AsyncHandler& handler, const HttpServerOptions& options)
      : m_stream(std::move(socket)), m_handler(handler), m_options(options) {
    m_remote = peerText(m_stream.socket());
  }

  void Start() { readHeader(); }

 private:
  void readHeader() {
    // A parser serves a single message, so each request gets a new one. m_buffer is kept, as it
    // may already hold the start of the next request.
    m_parser.emplace();
    m_parser->body_limit(m_options.bodyLimit);
    m_parser->header_limit(static_cast<std::uint32_t>(m_options.headerLimit));
    // The first request must arrive within the read timeout; between later ones the connection may
    // rest for the idle timeout.
    m_stream.expires_after(m_first ? m_options.readTimeout : m_options.idleTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    m_first = false;
    auto& header = m_parser->get();
    // A declared length that is too large is refused before any of the body is read and before
    // "100 Continue" invites the client to send it. A body without a declared length is stopped by
    // the parser's limit while it is read.
    if (auto length = m_parser->content_length(); length && *length > m_options.bodyLimit) {
      return reply(PlainTextReply(413, "Request body too large"), false);
    }
    m_stream.expires_after(m_options.readTimeout);
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      // The message is captured by the completion handler, because it must exist until the write
      // has finished.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(m_stream, *cont, [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onReadError(beast::error_code ec) {
    // The two limit errors belong to the same category as the parse errors below, so they must be
    // tested first or they would be answered with 400.
    if (ec == http::error::body_limit) return reply(PlainTextReply(413, "Request body too large"), false);
    if (ec == http::error::header_limit) return reply(PlainTextReply(431, "Request header fields too large"), false);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return reply(PlainTextReply(400, "Bad Request"), false);
    }
    close();  // end of stream, timeout, reset: nothing to answer
  }

  void onRead(beast::error_code ec) {
    if (ec) return onReadError(ec);
    http::request<SecureBody> message = m_parser->release();
    // Kept in a member because the handler receives only a reference and may answer much later.
    // reply releases it, so a handler must not use the request after its answer.
    m_request = std::make_unique<Request>();
    Request& request = *m_request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.remoteAddr = m_remote;
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    const bool keepAlive = message.keep_alive();
    m_head = message.method() == http::verb::head;
    m_version = message.version();
    if (!ParseTarget(request.target, request.path, request.rawQuery) || !request.target.starts_with('/')) {
      return reply(PlainTextReply(400, "Bad Request"), false);
    }
    // No deadline while the handler works or waits: the write deadline starts with the answer.
    m_stream.expires_never();
    // The answer may come from any thread; it is written on this connection's strand. The request
    // stays alive until then.
    m_handler(request, Responder([self = shared_from_this(), keepAlive](Response response) {
                // Posting, instead of calling reply directly, also covers a handler that answers
                // before it returns: the reply then waits for the strand, and the request is not
                // released while the handler is still running.
                net::post(self->m_stream.get_executor(), [self, response = std::move(response), keepAlive]() mutable {
                  self->reply(std::move(response), keepAlive);
                });
              }));
  }

  void reply(Response response, bool keepAlive) {
    m_request.reset();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(m_version);
    res->result(static_cast<unsigned>(response.status));
    // set replaces an earlier field of the same name, so of two equal names the last one is sent,
    // and the date below overrides one from the handler.
    for (auto& [name, value] : response.headers) res->set(name, value);
    res->set(http::field::date, httpDate());
    res->body() = m_head ? std::string() : std::move(response.body);
    res->keep_alive(keepAlive);
    // Comes after the body is set, since the length header is derived from it.
    res->prepare_payload();
    m_stream.expires_after(m_options.writeTimeout);
    http::async_write(m_stream, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      self->readHeader();
    });
  }

  // Ends the connection gracefully: stop sending, then read and discard what the client still
  // sends (for instance the rest of a refused body) for a short while, so that the answer already
  // written is not destroyed by a reset.
  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once and not renewed by drain, so the two seconds cover the whole discarding, however
    // steadily the client keeps sending.
    m_stream.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // The client's end of stream, a reset and the timeout all arrive here as errors and end the
      // loop.
      if (ec) return self->m_stream.close();
      self->drain();
    });
  }

  beast::tcp_stream m_stream;
  SecureBuffer m_buffer;
  std::optional<http::request_parser<SecureBody>> m_parser;
  std::unique_ptr<Request> m_request;
  // References to the server's own members, so the server must outlive the running of any
  // session's callbacks.
  const AsyncHandler& m_handler;
  const HttpServerOptions& m_options;
  std::string m_remote;
  std::array<char, 16384> m_discard{};
  bool m_first = true;
  // These two defaults serve a reply sent before the first request was read in full, such as a 400
  // for a malformed header.
  bool m_head = false;
  unsigned m_version = 11;
};

}  // namespace

// Uses a loop owned by the caller, which must outlive the server and may carry other servers too.
HttpServer::HttpServer(net::io_context& io, AsyncHandler handler, HttpServerOptions options)
    : m_io(io), m_handler(std::move(handler)), m_options(options), m_acceptor(net::make_strand(m_io)) {}

HttpServer::HttpServer(AsyncHandler handler, HttpServerOptions options)
    : m_ownIo(std::make_unique<net::io_context>(static_cast<int>(options.ioThreads))),
      m_io(*m_ownIo),
      m_handler(std::move(handler)),
      m_options(options),
      m_acceptor(net::make_strand(m_io)) {}

// Wraps a handler that returns its answer directly. It runs on an I/O thread and holds that thread
// until it returns.
HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : HttpServer(AsyncHandler([handler = std::move(handler)](const Request& request, Responder respond) {
                   respond(handler(request));
                 }),
                 options) {}

HttpServer::~HttpServer() { Stop(); }

support::Status HttpServer::Listen(std::string_view address) {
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
    // Closed again, so that a failed attempt leaves no open socket behind.
    m_acceptor.close(ignored);
    return support::Fail(prefix + "bind: " + ec.message());
  }
  accept();
  return {};
}

unsigned short HttpServer::Port() const {
  boost::system::error_code ec;
  // On an error the endpoint is a default one, so the result is 0.
  return m_acceptor.local_endpoint(ec).port();
}

void HttpServer::accept() {
  // Each connection gets a strand of its own: its callbacks never overlap, while different
  // connections run in parallel.
  m_acceptor.async_accept(net::make_strand(m_io), [this](boost::system::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the chain here; after other errors the next accept is still
    // queued.
    if (ec == net::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), m_handler, m_options)->Start();
    accept();
  });
}

void HttpServer::Run() {
  Start();
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

void HttpServer::Start() {
  // A second call adds no threads, so Run may follow Start.
  if (!m_threads.empty()) return;
  for (std::size_t i = 0; i < m_options.ioThreads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

void HttpServer::Stop() {
  if (m_stopped) return;
  m_stopped = true;
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
  // Stops the whole loop, including other servers that share it.
  m_io.stop();
  for (std::thread& t : m_threads) {
    // Stop may be called from one of the I/O threads, and a thread cannot join itself.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace orv42::web
