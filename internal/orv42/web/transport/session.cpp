// One HTTP connection, over plain TCP or over TLS: request reading with deadlines and limits, the
// hand-over to the handler, the answer's write, keep-alive, and the graceful close.
#include "internal/orv42/web/transport/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/web/transport/connection_tracker.h"
#include "internal/orv42/web/transport/tls.h"

namespace orv42::web::detail {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// The two kinds of connection one Session serves: TCP with its deadline timer, and TLS over that.
using PlainStream = beast::basic_stream<tcp, LoopExecutor>;
using TlsStream = beast::ssl_stream<PlainStream>;
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string peerText(const LoopSocket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// The only transfer coding we accept is a lone "chunked": anything else (another coding, or
// "chunked" followed by another) would leave the body's end to guesswork and open the door to
// request smuggling.
bool acceptableTransferEncoding(std::string_view value) {
  std::size_t begin = value.find_first_not_of(" \t");
  std::size_t end = value.find_last_not_of(" \t");
  if (begin == std::string_view::npos) return false;
  return beast::iequals(value.substr(begin, end - begin + 1), "chunked");
}

// An absolute-form target ("http://host:port/path?query") as HTTP/1.1 servers must accept it:
// the authority and the origin-form rest. nullopt when the target is not in absolute form.
std::optional<std::pair<std::string, std::string>> splitAbsoluteForm(std::string_view target) {
  std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, schemeEnd);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(schemeEnd + 3);
  std::size_t pathStart = rest.find_first_of("/?");
  std::string authority(rest.substr(0, pathStart));
  std::string origin = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (origin.starts_with('?')) origin.insert(0, "/");
  return std::make_pair(std::move(authority), std::move(origin));
}

// What a stranger's request body has taken of the shared budget, released when the request is
// answered or the connection ends.
class BodyCharge {
 public:
  explicit BodyCharge(ConnectionTracker& tracker) : m_tracker(tracker) {}
  ~BodyCharge() { Release(); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Counting starts (strangers) or stops (the operator) with each request.
  void Start(bool counted) {
    Release();
    m_counted = counted;
    m_refused = false;
  }
  bool Charge(std::size_t bytes) {
    if (!m_counted) return true;
    if (!m_tracker.ChargeBody(bytes)) {
      m_refused = true;
      return false;
    }
    m_charged += bytes;
    return true;
  }
  void Release() {
    if (m_charged > 0) m_tracker.ReleaseBody(m_charged);
    m_charged = 0;
  }
  bool refused() const { return m_refused; }
  bool counting() const { return m_counted; }

 private:
  ConnectionTracker& m_tracker;
  std::size_t m_charged = 0;
  bool m_counted = true;
  bool m_refused = false;
};

// A request body that grows with the bytes received, never with what Content-Length announces (a
// header costs nothing to send), charging them to the connection's BodyCharge. It may hold a
// secret: its memory is wiped when released.
struct ReceivedBody {
  struct value_type {
    crypto::SecureString text;
    BodyCharge* charge = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      if (m_body.charge != nullptr && !m_body.charge->Charge(n)) {
        ec = net::error::no_buffer_space;
        return 0;
      }
      const std::size_t at = m_body.text.size();
      m_body.text.resize(at + n);  // grows geometrically: a few copies for a large body
      ec = {};
      return net::buffer_copy(net::buffer(m_body.text.data() + at, n), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& m_body;
  };
};

// The read buffer may hold secrets too: it wipes its memory when released.
using SecureBuffer = beast::basic_flat_buffer<crypto::WipingAllocator<char>>;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kIdleBufferSize = 8 * 1024;

// One connection, kept alive by the completion handlers of its pending operations (and, while a
// handler has not answered, by its responder). All of its steps run on its loop's one thread. Stream is
// PlainStream or TlsStream: the deadlines, the eviction and the close work on the TCP layer beneath
// either; a TLS connection first completes its handshake, under the deadline of a first request.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  using std::enable_shared_from_this<Session<Stream>>::weak_from_this;

 public:
  // tlsContext: the certificate and key this connection presents (TLS only; null for plain TCP).
  Session(LoopSocket socket, std::shared_ptr<ssl::context> tlsContext, const AsyncHandler& handler,
          const HttpServerOptions& options, std::shared_ptr<ConnectionTracker> tracker)
      : m_tlsContext(std::move(tlsContext)),
        m_stream(makeStream(std::move(socket), m_tlsContext)),
        m_handler(handler),
        m_options(options),
        m_tracker(std::move(tracker)),
        m_bodyCharge(*m_tracker) {
    m_remote = peerText(tcpLayer().socket());
    m_tracker->Opened();
    // Header and trailer fields together must fit in the buffer, so trailers are held to the
    // header limit too (and no field can reach the 64 KiB that the field store refuses).
    m_buffer.max_size(m_options.headerLimit);
  }
  ~Session() {
    m_tracker->Unmark(m_idleId);
    m_tracker->Unmark(m_waitingId);
    m_tracker->Closed();
  }

  LoopExecutor executor() { return tcpLayer().get_executor(); }

  // A new connection waits for its first request (or handshake) from the moment it is accepted, on
  // whichever thread that is: it can be closed to make room before its loop has taken it up.
  void markIdle() {
    if (m_idleId == 0) m_idleId = m_tracker->MarkIdle(idleCloser());
  }

  // The first step; on the connection's loop.
  void Start() {
    if constexpr (kIsTls<Stream>) {
      handshake();
    } else {
      readHeader();
    }
  }

 private:
  static Stream makeStream(LoopSocket socket, const std::shared_ptr<ssl::context>& tlsContext) {
    if constexpr (kIsTls<Stream>) {
      return Stream(std::move(socket), *tlsContext);
    } else {
      return Stream(std::move(socket));
    }
  }

  PlainStream& tcpLayer() { return beast::get_lowest_layer(m_stream); }

  // While it waits for a request (or its handshake) this connection may be closed to make room for
  // a new client.
  ConnectionTracker::Closer idleCloser() {
    return [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return false;
      net::post(self->tcpLayer().get_executor(), [self] {
        beast::error_code ignored;
        self->tcpLayer().socket().close(ignored);
      });
      return true;
    };
  }

  // The TLS handshake, asynchronous like every other step; the same deadline covers it and the
  // first request's header, so a handshake that never finishes ends like an idle connection.
  void handshake() {
    tcpLayer().expires_after(m_options.readTimeout);
    markIdle();
    m_stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      self->m_tracker->Unmark(self->m_idleId);
      self->m_idleId = 0;
      if (ec) {
        // Nothing can be answered on a connection without a session: it just ends.
        beast::error_code ignored;
        self->tcpLayer().socket().close(ignored);
        return;
      }
      self->m_tlsUp = true;
      self->readHeader();
    });
  }

  void readHeader() {
    m_parser.emplace();
    m_parser->get().body().charge = &m_bodyCharge;
    m_parser->body_limit(m_options.bodyLimit);
    m_parser->header_limit(static_cast<std::uint32_t>(m_options.headerLimit));
    // Over TLS the first header's deadline started with the handshake.
    if (!(kIsTls<Stream> && m_first)) tcpLayer().expires_after(m_first ? m_options.readTimeout : m_options.idleTimeout);
    markIdle();
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    m_tracker->Unmark(m_idleId);
    m_idleId = 0;
    if (ec) return onReadError(ec);
    m_first = false;
    auto& header = m_parser->get();
    if (auto length = m_parser->content_length(); length && *length > m_options.bodyLimit) {
      return reply(PlainTextReply(413, "Request body too large"), false);
    }
    // A body whose end we cannot tell for sure, a missing or doubled Host: refused, connection closed.
    const auto codings = header.equal_range(http::field::transfer_encoding);
    if (codings.first != codings.second) {
      std::string joined;
      for (auto it = codings.first; it != codings.second; ++it) {
        if (!joined.empty()) joined += ",";
        joined.append(it->value());
      }
      if (!acceptableTransferEncoding(joined)) return reply(PlainTextReply(400, "Bad Request"), false);
    }
    const std::size_t hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return reply(PlainTextReply(400, "Bad Request"), false);
    // The header section as it arrived. Trailer fields (after a chunked body) are merged into the
    // same field list, next to header fields of the same name, so they could not be told apart
    // afterwards: only this copy is handed on.
    m_headerFields.clear();
    for (const auto& field : header) m_headerFields.emplace_back(field.name_string(), field.value());
    m_bodyCharge.Start(!trustedCaller(header.target()));
    tcpLayer().expires_after(m_options.readTimeout);
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(m_stream, *cont, [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // Whether the request's target and header fields carry the operator's credential.
  bool trustedCaller(std::string_view target) {
    if (!m_options.trusted) return false;
    Request probe;
    probe.target = std::string(target);
    if (!ParseTarget(probe.target, probe.path, probe.rawQuery)) return false;
    probe.headers = std::move(m_headerFields);
    const bool trusted = m_options.trusted(probe);
    m_headerFields = std::move(probe.headers);
    return trusted;
  }

  void readBody() {
    // The operator's body is read up to 64 KiB per read rather than in the buffer's first small
    // steps; a stranger's buffer grows only with the bytes that arrive. The buffer gives the room
    // back once the request is taken (see onRead).
    if (!m_parser->is_done() && !m_bodyCharge.counting()) {
      const auto length = m_parser->content_length();
      if (!length || *length > m_buffer.capacity() - m_buffer.size()) {
        m_buffer.reserve(std::min(kBodyReadSize, m_buffer.max_size()));
      }
    }
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return reply(PlainTextReply(413, "Request body too large"), false);
    if (m_bodyCharge.refused()) {
      // The bodies strangers are sending use up the budget: this one is refused, not buffered.
      m_bodyCharge.Release();
      Response busy = JSONErrorReply(503, "Server busy - please try again shortly");
      busy.SetHeader("Retry-After", "1");
      return reply(std::move(busy), false);
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply(PlainTextReply(431, "Request header fields too large"), false);
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return reply(PlainTextReply(400, "Bad Request"), false);
    }
    close();  // end of stream, timeout, reset: nothing to answer
  }

  void onRead(beast::error_code ec) {
    if (ec) return onReadError(ec);
    http::request<ReceivedBody> message = m_parser->release();
    if (m_buffer.capacity() > kIdleBufferSize) m_buffer.shrink_to_fit();
    m_request = std::make_unique<Request>();
    Request& request = *m_request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.remoteAddr = m_remote;
    // Trailer fields (after a chunked body) are dropped: only the header section counts.
    request.headers = std::move(m_headerFields);
    m_headerFields.clear();
    request.client = network::ExtractClientIP(m_remote);
    if (m_options.trustProxy) {
      // The proxy appends the address it saw last; every earlier entry is the caller's to write.
      std::string forwarded;
      for (const auto& [name, value] : request.headers) {
        if (beast::iequals(name, "X-Forwarded-For")) forwarded = network::LastForwardedFor(value);
      }
      if (!forwarded.empty()) request.client = std::move(forwarded);
    }
    request.body = std::move(message.body().text);
    const bool keepAlive = message.keep_alive();
    m_head = message.method() == http::verb::head;
    m_version = message.version();
    if (auto absolute = splitAbsoluteForm(request.target)) {
      // The authority of an absolute-form target replaces the Host field.
      for (auto& [name, value] : request.headers) {
        if (beast::iequals(name, "Host")) value = absolute->first;
      }
      request.target = std::move(absolute->second);
    }
    if (!ParseTarget(request.target, request.path, request.rawQuery) || !request.target.starts_with('/')) {
      return reply(PlainTextReply(400, "Bad Request"), false);
    }
    // No deadline while the handler works or waits: the write deadline starts with the answer.
    tcpLayer().expires_never();
    // The answer may come from any thread; it is written on this connection's loop. An answer
    // given at once, on the loop's thread, is written without a trip through the loop's queue. The request
    // stays alive until the answer is written and the handler has returned.
    m_inHandler = true;
    Responder respond([self = shared_from_this(), keepAlive](Response response) {
      net::dispatch(self->tcpLayer().get_executor(), [self, response = std::move(response), keepAlive]() mutable {
        // An answer given to make room for another client ends the connection.
        const bool keep = keepAlive && response.Header("Connection") != "close";
        self->reply(std::move(response), keep);
      });
    });
    m_handler(request, respond);
    m_inHandler = false;
    m_answered.reset();
    // A request left waiting that may be cut short holds its place like an idle connection does.
    if (!respond.answered() && respond.evictable()) m_waitingId = m_tracker->MarkWaiting(respond.Evictor());
  }

  void reply(Response response, bool keepAlive) {
    m_tracker->Unmark(m_waitingId);
    m_waitingId = 0;
    m_bodyCharge.Release();
    // Called from inside the handler, the request is still in use by its callers.
    if (m_inHandler) {
      m_answered = std::move(m_request);
    } else {
      m_request.reset();
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(m_version);
    res->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) res->set(name, value);
    res->set(http::field::date, httpDate());
    // Browsers that reached the service over TLS keep to it for a year.
    if constexpr (kIsTls<Stream>) res->set(http::field::strict_transport_security, "max-age=31536000");
    res->body() = m_head ? std::string() : std::move(response.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    tcpLayer().expires_after(m_options.writeTimeout);
    http::async_write(m_stream, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
      // Answers may carry mnemonics or keys: their text goes as soon as it is written.
      crypto::Wipe(std::span<char>(res->body().data(), res->body().size()));
      if (ec || !keepAlive) return self->close();
      self->readHeader();
    });
  }

  // Ends the connection gracefully: over TLS say so (close_notify) first; then stop sending, and
  // read and discard what the client still sends (for instance the rest of a refused body) for a
  // short while, so that the answer already written is not destroyed by a reset.
  void close() {
    if constexpr (kIsTls<Stream>) {
      if (m_tlsUp) {
        m_tlsUp = false;
        tcpLayer().expires_after(std::chrono::seconds(2));
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->closeTcp(); });
        return;
      }
    }
    closeTcp();
  }

  void closeTcp() {
    beast::error_code ignored;
    tcpLayer().socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcpLayer().expires_after(std::chrono::seconds(2));
    drain();
  }

  // Reads beneath TLS: what still arrives is discarded unread.
  void drain() {
    if (!m_discard) m_discard = std::make_unique<std::array<char, 4096>>();
    tcpLayer().async_read_some(net::buffer(*m_discard), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->tcpLayer().close();
      self->drain();
    });
  }

  std::shared_ptr<ssl::context> m_tlsContext;  // before the stream that uses it
  Stream m_stream;
  SecureBuffer m_buffer;
  std::optional<http::request_parser<ReceivedBody>> m_parser;
  std::unique_ptr<Request> m_request;
  std::unique_ptr<Request> m_answered;  // answered while its handler was still running
  bool m_inHandler = false;
  const AsyncHandler& m_handler;
  const HttpServerOptions& m_options;
  std::shared_ptr<ConnectionTracker> m_tracker;
  BodyCharge m_bodyCharge;  // after the tracker it charges
  std::uint64_t m_idleId = 0;
  std::uint64_t m_waitingId = 0;
  std::vector<std::pair<std::string, std::string>> m_headerFields;
  std::string m_remote;
  std::unique_ptr<std::array<char, 4096>> m_discard;  // only while closing
  bool m_first = true;
  bool m_tlsUp = false;  // the handshake is done and no close_notify sent yet
  bool m_head = false;
  unsigned m_version = 11;
};

}  // namespace

void ServeConnection(LoopSocket socket, const AsyncHandler& handler, const HttpServerOptions& options,
                     std::shared_ptr<ConnectionTracker> tracker) {
  // The session is made (and counted) here, on the caller's thread, so that the connection cap sees
  // it at once; its first step runs on the connection's own loop.
  auto start = [](auto session) {
    session->markIdle();
    const LoopExecutor loop = session->executor();
    net::post(loop, [session = std::move(session)] { session->Start(); });
  };
  if (options.tls) {
    // The pair in force now; a reload later does not touch this connection.
    start(std::make_shared<Session<TlsStream>>(std::move(socket), options.tls->Current(), handler, options,
                                               std::move(tracker)));
    return;
  }
  start(std::make_shared<Session<PlainStream>>(std::move(socket), nullptr, handler, options, std::move(tracker)));
}

}  // namespace orv42::web::detail
