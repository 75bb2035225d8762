// The callback to a login server on Beast's HTTP client.
#include "internal/orv42/web/transport/callback.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string AuthCallback::ToJSON() const {
  support::JSONObjectWriter w;
  w.String("code", Code).Bool("success", Success).String("username", Username);
  if (!Pepper.empty()) w.String("pepper", Pepper);
  if (!Reason.empty()) w.String("reason", Reason);
  w.Bool("verified", Verified);
  return w.Finish();
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// A DNS name (labels of letters, digits and inner hyphens) or a dotted IPv4 address.
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

bool validIPv6(std::string_view text) {
  // A zone ("%eth0") is text of the caller's choosing that would travel into the request line.
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  net::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;
};

std::optional<Target> parseURL(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Target t;
  t.hostHeader = std::string(url.substr(0, slash));
  t.path = std::string(url.substr(slash));
  std::string_view authority = url.substr(0, slash);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    t.port = authority.starts_with(':') ? std::string(authority.substr(1)) : "80";
  } else {
    const std::size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    t.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  }
  return t;
}

// One callback in flight: resolve, connect, write, read the status; one deadline over all of it.
class CallbackCall : public std::enable_shared_from_this<CallbackCall> {
 public:
  CallbackCall(net::any_io_executor executor, Target target, std::string body, std::function<void(support::Status)> done)
      : m_resolver(executor), m_stream(executor), m_deadline(executor), m_target(std::move(target)),
        m_done(std::move(done)) {
    m_request.method(http::verb::post);
    m_request.target(m_target.path);
    m_request.version(11);
    m_request.set(http::field::host, m_target.hostHeader);
    m_request.set(http::field::content_type, "application/json");
    m_request.set(http::field::user_agent, "orv42/2.0.0");
    m_request.set(http::field::connection, "close");
    m_request.body() = std::move(body);
    m_request.prepare_payload();
  }

  void Start(std::chrono::milliseconds limit) {
    m_deadline.expires_after(limit);
    m_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->finish(support::Fail("context deadline exceeded (callback took longer than the time limit)"));
      self->m_resolver.cancel();
      beast::error_code ignored;
      self->m_stream.socket().close(ignored);
    });
    m_resolver.async_resolve(m_target.host, m_target.port,
                             [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                               if (ec) return self->fail("dial", ec);
                               self->m_stream.async_connect(results, [self](beast::error_code cec, const tcp::endpoint&) {
                                 if (cec) return self->fail("dial", cec);
                                 self->write();
                               });
                             });
  }

 private:
  void write() {
    http::async_write(m_stream, m_request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("write", ec);
      self->m_parser.body_limit(64 * 1024);
      http::async_read_header(self->m_stream, self->m_buffer, self->m_parser,
                              [self](beast::error_code rec, std::size_t) {
                                if (rec) return self->fail("read", rec);
                                // The answer's body is not needed: only the status counts.
                                const unsigned status = self->m_parser.get().result_int();
                                if (status == 200) return self->finish({});
                                self->finish(support::Fail("callback returned status " + std::to_string(status)));
                              });
    });
  }

  void fail(const char* step, beast::error_code ec) {
    // The path ends in the login's code, a bearer value: the error, which is logged, names its tag.
    std::string path = m_target.path;
    constexpr std::string_view prefix = "/auth-callback/";
    if (path.starts_with(prefix)) path = std::string(prefix) + BearerTag(path.substr(prefix.size()));
    finish(support::Fail(std::string("Post \"http://") + m_target.hostHeader + path + "\": " + step + ": " +
                         ec.message()));
  }

  void finish(support::Status status) {
    if (m_finished) return;
    m_finished = true;
    m_deadline.cancel();
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
    auto done = std::move(m_done);
    done(std::move(status));
  }

  tcp::resolver m_resolver;
  beast::tcp_stream m_stream;
  net::steady_timer m_deadline;
  Target m_target;
  std::function<void(support::Status)> m_done;
  http::request<http::string_body> m_request;
  beast::flat_buffer m_buffer;
  http::response_parser<http::empty_body> m_parser;
  bool m_finished = false;
};

}  // namespace

bool ValidServerAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || !validIPv6(address.substr(1, close - 1))) return false;
    std::string_view rest = address.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && validPort(rest.substr(1)));
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return validHostName(address);
  return validHostName(address.substr(0, colon)) && validPort(address.substr(colon + 1));
}

std::string CallbackURL(std::string_view serverAddr, std::string_view code) {
  return "http://" + std::string(serverAddr) + "/auth-callback/" + std::string(code);
}

void sendCallback(net::any_io_executor executor, const std::string& callbackURL, const AuthCallback& body,
                  std::function<void(support::Status)> done, std::chrono::milliseconds limit) {
  // Each callback holds a connection to a peer that may never answer: their number is bounded.
  static std::atomic<std::size_t> inFlight{0};
  if (inFlight.fetch_add(1) >= kMaxCallbacksInFlight) {
    inFlight.fetch_sub(1);
    metrics::CallbackEnded(metrics::CallbackOutcome::Overloaded, 0);
    net::post(executor, [done = std::move(done)] { done(support::Fail("too many callbacks in flight")); });
    return;
  }
  done = [done = std::move(done), started = metrics::Stopwatch::now()](support::Status status) {
    inFlight.fetch_sub(1);
    metrics::CallbackEnded(status ? metrics::CallbackOutcome::Delivered : metrics::CallbackOutcome::Failed,
                           metrics::SecondsSince(started));
    done(std::move(status));
  };
  std::optional<Target> target = parseURL(callbackURL);
  if (!target) {
    net::post(executor, [done = std::move(done), callbackURL] { done(support::Fail("invalid callback URL " + callbackURL)); });
    return;
  }
  // Everything of the call runs on one strand of the executor.
  auto strand = net::make_strand(executor);
  net::dispatch(strand, [strand, target = std::move(*target), json = body.ToJSON(), done = std::move(done), limit]() mutable {
    std::make_shared<CallbackCall>(strand, std::move(target), std::move(json), std::move(done))->Start(limit);
  });
}

}  // namespace orv42::web
