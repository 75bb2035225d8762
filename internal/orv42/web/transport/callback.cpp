// The callback to a login server on Beast's HTTP client.
#include "internal/orv42/web/transport/callback.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Code, success, username and verified are written every time, even when empty or false; the other
// fields appear only when set. sendCallback signs and sends this very text, so a change of field
// order or form changes what the signature covers.
std::string AuthCallback::ToJSON() const {
  support::JSONObjectWriter w;
  w.String("code", Code).Bool("success", Success).String("username", Username);
  if (!Pepper.empty()) w.String("pepper", Pepper);
  if (!Reason.empty()) w.String("reason", Reason);
  w.Bool("verified", Verified);
  if (!ApprovalKey.empty()) w.String("approval_key", ApprovalKey);
  if (!ApprovalSignature.empty()) w.String("approval_signature", ApprovalSignature);
  if (!ApprovalMessage.empty()) w.String("approval_message", ApprovalMessage);
  return w.Finish();
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The limit of five characters keeps the sum at 99999 or less, so it cannot overflow before the
// range check. Port 0 is refused; leading zeros pass, so "00080" counts as 80.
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
  // The bound includes host.size() so that a trailing dot is seen: for "a." the second round
  // starts at 2, finds an empty label and refuses the name. For "a" start becomes 2, past the size
  // of 1, and the loop ends.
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

// 45 characters is the longest textual form: six groups of four hex digits with their colons take
// 30, a dotted IPv4 tail up to 15.
bool validIPv6(std::string_view text) {
  // A zone ("%eth0") is text of the caller's choosing that would travel into the request line.
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  net::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

constexpr std::string_view kHttps = "https://";

// A callback URL taken apart. Host and port go to the resolver, the path into the request line.
struct Target {
  std::string host;  // without brackets
  std::string port;
  // The authority just as the URL had it, with brackets and with the port only if one was given.
  std::string hostHeader;
  std::string path;
  bool tls = false;
};

// What SetCallbackPolicy set, and the client TLS context made from it.
struct PolicyState {
  // Guards every member below. The policy and the key are handed out as shared pointers to const,
  // so readers use them after letting go of the lock.
  std::mutex lock;
  std::shared_ptr<const CallbackPolicy> policy = std::make_shared<CallbackPolicy>();
  std::shared_ptr<net::ssl::context> tls;
  // A failed load is remembered here; while it is set, clientTls does not try again.
  std::string tlsError;
  // Null means callbacks go out unsigned.
  std::shared_ptr<const SigningKey> key;
};

PolicyState& state() {
  static PolicyState s;
  return s;
}

// Returns a snapshot: SetCallbackPolicy swaps the pointer and never edits the object, so a caller
// can loop over it without the lock.
std::shared_ptr<const CallbackPolicy> currentPolicy() {
  std::lock_guard guard(state().lock);
  return state().policy;
}

// The client context of https:// callbacks: TLS 1.2 or later, peers verified against the CA file or
// the system's trust store. Made at the first https:// callback.
std::shared_ptr<net::ssl::context> clientTls(std::string& error) {
  PolicyState& s = state();
  // Held while the authorities are loaded, so two first callbacks at once make one context, and
  // the policy cannot change between reading caFile and storing the result.
  std::lock_guard guard(s.lock);
  if (!s.tls && s.tlsError.empty()) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(net::ssl::verify_peer);
    boost::system::error_code ec;
    if (s.policy->caFile.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(s.policy->caFile, ec);
    }
    if (ec) {
      s.tlsError = "loading the trusted authorities" +
                   (s.policy->caFile.empty() ? std::string() : " from " + s.policy->caFile) + ": " + ec.message();
    } else {
      s.tls = std::move(ctx);
    }
  }
  error = s.tlsError;
  return s.tls;
}

// An IPv6 address of the form ::ffff:a.b.c.d reaches the IPv4 host a.b.c.d. Turning it into plain
// IPv4 makes the IPv4 rules and comparisons apply to both spellings.
net::ip::address unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Splits the URL without judging host or port; ValidServerAddress does that. For scheme https and
// the rest "host:8443/auth-callback/abc" it gives host "host", port "8443", host header
// "host:8443" and path "/auth-callback/abc".
std::optional<Target> parseURL(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  Target t;
  if (url.starts_with(kHttps)) {
    t.tls = true;
    url.remove_prefix(kHttps.size());
  } else if (url.starts_with(scheme)) {
    url.remove_prefix(scheme.size());
  } else {
    return std::nullopt;
  }
  const std::string defaultPort = t.tls ? "443" : "80";
  const std::size_t slash = url.find('/');
  // A URL needs a path, if only "/"; CallbackURL always adds one.
  if (slash == std::string_view::npos) return std::nullopt;
  t.hostHeader = std::string(url.substr(0, slash));
  t.path = std::string(url.substr(slash));
  std::string_view authority = url.substr(0, slash);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets sit at 0 and close, so the text between them is close - 1 long. The resolver
    // and the certificate check need the address without them.
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    t.port = authority.starts_with(':') ? std::string(authority.substr(1)) : defaultPort;
  } else {
    const std::size_t colon = authority.find(':');
    // Without a colon, substr up to npos takes the whole authority as the host.
    t.host = std::string(authority.substr(0, colon));
    t.port = colon == std::string_view::npos ? defaultPort : std::string(authority.substr(colon + 1));
  }
  return t;
}

// One callback in flight: resolve, check and connect, (for https:// the TLS handshake), write, read
// the status; one deadline over all of it.
class CallbackCall : public std::enable_shared_from_this<CallbackCall> {
 public:
  // The signature is read only in this constructor, which copies its parts into the headers, so
  // the pointer need not outlive it. Null sends the request without them.
  CallbackCall(net::any_io_executor executor, Target target, std::string body, const WebhookHeaders* signature,
               std::shared_ptr<net::ssl::context> tls, std::function<void(support::Status)> done)
      : m_resolver(executor), m_plain(executor), m_deadline(executor), m_target(std::move(target)),
        m_done(std::move(done)) {
    // The SSL object made here holds its own reference to the OpenSSL context, so the call goes on
    // unharmed when SetCallbackPolicy drops the shared one.
    if (tls) m_tls.emplace(executor, *tls);
    m_request.method(http::verb::post);
    m_request.target(m_target.path);
    m_request.version(11);
    m_request.set(http::field::host, m_target.hostHeader);
    m_request.set(http::field::content_type, "application/json");
    m_request.set(http::field::user_agent, "orv42/2.0.0");
    // One connection serves one request; finish closes it whatever the peer does.
    m_request.set(http::field::connection, "close");
    if (signature != nullptr) {
      m_request.set(kWebhookIdHeader, signature->id);
      m_request.set(kWebhookTimestampHeader, signature->timestamp);
      m_request.set(kWebhookSignatureHeader, signature->signature);
    }
    m_request.body() = std::move(body);
    // Must come after the body is set: it derives Content-Length from it.
    m_request.prepare_payload();
  }

  // The object must already be owned by a shared_ptr. Each pending handler holds a reference to
  // it, so the call lives until the last of them has run.
  void Start(std::chrono::milliseconds limit) {
    m_deadline.expires_after(limit);
    m_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // An error here means finish cancelled the timer: the call has already ended.
      if (ec) return;
      // Finishing first makes the time limit the reported reason. The cancelled resolve or closed
      // socket then brings its handler back with an error, which finish ignores.
      self->finish(support::Fail("context deadline exceeded (callback took longer than the time limit)"));
      self->m_resolver.cancel();
      beast::error_code ignored;
      self->tcp().socket().close(ignored);
    });
    m_resolver.async_resolve(m_target.host, m_target.port,
                             [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                               if (ec) return self->fail("dial", ec);
                               self->connect(results);
                             });
  }

 private:
  // The TCP layer in use: the one beneath TLS when there is TLS, else the plain stream. Connecting
  // and closing go through it, so they are the same code for both.
  beast::tcp_stream& tcp() { return m_tls ? beast::get_lowest_layer(*m_tls) : m_plain; }

  // Only addresses a callback may go to are tried: the check is on what the name resolved to, so a
  // name pointing at a refused address is refused as the address itself would be.
  void connect(const tcp::resolver::results_type& results) {
    std::vector<tcp::endpoint> allowed;
    std::string refusal;
    for (const auto& entry : results) {
      const tcp::endpoint endpoint = entry.endpoint();
      std::string why = CallbackAddressRefusal(endpoint.address(), endpoint.port());
      // An empty answer means the address may be used. One refused address does not end the call
      // while others remain; only the first reason is kept, for the case that none does.
      if (why.empty()) {
        allowed.push_back(endpoint);
      } else if (refusal.empty()) {
        refusal = endpoint.address().to_string() + ": " + why;
      }
    }
    if (allowed.empty()) return failText("dial", "callback address refused (" + refusal + ")");
    tcp().async_connect(allowed, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint& endpoint) {
      if (ec) return self->fail("dial", ec);
      // The policy is read afresh, so one set while the connect was under way already decides
      // here, before any byte of the request is sent.
      if (std::string why = CallbackAddressRefusal(endpoint.address(), endpoint.port()); !why.empty()) {
        return self->failText("dial", "callback address refused (" + why + ")");
      }
      if (self->m_tls) return self->handshake();
      self->write(self->m_plain);
    });
  }

  void handshake() {
    SSL* ssl = m_tls->native_handle();
    boost::system::error_code ec;
    // Parsing tells the two kinds of host apart: what reads as an IP address is a literal,
    // anything else a name.
    net::ip::make_address(m_target.host, ec);
    const bool literal = !ec;
    // The certificate must name the host we were given: a name, or an IP address in its SAN.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, m_target.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, m_target.host.c_str(), 0);
    // Without an expected name OpenSSL would accept any certificate that chains to a trusted
    // authority, so the call ends here if the name cannot be set. A mismatch later shows up as a
    // failed handshake.
    if (named != 1) return failText("tls", "cannot check the certificate's name " + m_target.host);
    if (!literal) SSL_set_tlsext_host_name(ssl, m_target.host.c_str());  // SNI is for names only
    m_tls->async_handshake(net::ssl::stream_base::client, [self = shared_from_this()](beast::error_code hec) {
      if (hec) return self->fail("tls handshake", hec);
      self->write(*self->m_tls);
    });
  }

  // One path for the plain and the TLS stream. The stream is a member of this object, so the
  // reference captured below stays valid as long as self is held.
  template <class Stream>
  void write(Stream& stream) {
    http::async_write(stream, m_request, [self = shared_from_this(), &stream](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("write", ec);
      self->m_parser.body_limit(64 * 1024);
      http::async_read_header(stream, self->m_buffer, self->m_parser, [self](beast::error_code rec, std::size_t) {
        if (rec) return self->fail("read", rec);
        // The answer's body is not needed: only the status counts.
        const unsigned status = self->m_parser.get().result_int();
        // Exactly 200 counts as delivered. Other statuses, 204 and redirects among them, are
        // failures; a redirect is not followed, so its target never escapes the address check.
        if (status == 200) return self->finish({});
        self->finish(support::Fail("callback returned status " + std::to_string(status)));
      });
    });
  }

  void fail(const char* step, beast::error_code ec) { failText(step, ec.message()); }

  // Builds the error text from method, URL, step and cause, then ends the call. The scheme is
  // taken from m_tls, since the target keeps it only as a flag.
  void failText(const char* step, const std::string& why) {
    // The path ends in the login's code, a bearer value: the error, which is logged, names its tag.
    std::string path = m_target.path;
    constexpr std::string_view prefix = "/auth-callback/";
    if (path.starts_with(prefix)) path = std::string(prefix) + BearerTag(path.substr(prefix.size()));
    finish(support::Fail(std::string("Post \"") + (m_tls ? "https://" : "http://") + m_target.hostHeader + path +
                         "\": " + step + ": " + why));
  }

  void finish(support::Status status) {
    // The deadline and a completing step can both get here; the first decides the outcome, and
    // done runs once.
    if (m_finished) return;
    m_finished = true;
    // Also lets the timer's handler run and give up its reference to this object.
    m_deadline.cancel();
    beast::error_code ignored;
    // Errors are ignored because the socket may never have been connected, as after a failed
    // resolve.
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    // Moved out before the call, so whatever the callback holds is released when finish returns
    // and not when the last handler lets go of this object.
    auto done = std::move(m_done);
    done(std::move(status));
  }

  tcp::resolver m_resolver;
  // Used only when m_tls is empty; the TLS stream carries a TCP stream of its own.
  beast::tcp_stream m_plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> m_tls;
  net::steady_timer m_deadline;
  Target m_target;
  std::function<void(support::Status)> m_done;
  // A member because the asynchronous write reads from it until it completes; the same goes for
  // the buffer and the parser in the read.
  http::request<http::string_body> m_request;
  beast::flat_buffer m_buffer;
  http::response_parser<http::empty_body> m_parser;
  // Needs no lock: the handlers run on the one strand that sendCallback made.
  bool m_finished = false;
};

}  // namespace

bool ValidServerAddress(std::string_view address) {
  if (address.starts_with(kHttps)) address.remove_prefix(kHttps.size());
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || !validIPv6(address.substr(1, close - 1))) return false;
    std::string_view rest = address.substr(close + 1);
    // After the closing bracket there may be nothing or a colon with a valid port, and no other
    // text.
    return rest.empty() || (rest.starts_with(':') && validPort(rest.substr(1)));
  }
  // An IPv6 address without brackets fails here: the first colon cuts it, and what follows is no
  // port or what precedes is no host name.
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return validHostName(address);
  return validHostName(address.substr(0, colon)) && validPort(address.substr(colon + 1));
}

std::string CallbackURL(std::string_view serverAddr, std::string_view code) {
  if (serverAddr.starts_with(kHttps)) {
    return std::string(kHttps) + std::string(serverAddr.substr(kHttps.size())) + "/auth-callback/" + std::string(code);
  }
  return "http://" + std::string(serverAddr) + "/auth-callback/" + std::string(code);
}

support::Result<std::vector<AddressBlock>> AddressBlock::ParseList(std::string_view text) {
  std::vector<AddressBlock> blocks;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The rest is cut off before the item is looked at, so the continue for an empty item still
    // moves forward. "a, ,b" gives two items, a trailing comma adds none, and an empty text gives
    // an empty list.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    if (item.empty()) continue;
    TRY_ASSIGN(AddressBlock block, Parse(item));
    blocks.push_back(block);
  }
  return blocks;
}

support::Result<AddressBlock> AddressBlock::Parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  boost::system::error_code ec;
  AddressBlock block;
  // Unmapped before the width is taken, so a prefix length on an IPv4-mapped address counts IPv4
  // bits: 24 is accepted there, 120 is refused as more than 32.
  block.network = unmapped(net::ip::make_address(std::string(text.substr(0, slash)), ec));
  if (ec) return support::Fail("invalid address block \"" + std::string(text) + "\"");
  const unsigned width = block.network.is_v4() ? 32 : 128;
  // Without a slash the block is the single address.
  block.bits = width;
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    // At most three digits and nothing else, tested before std::stoul runs, so it can neither
    // throw nor overflow. The address bits after the prefix are not cleared; Contains never looks
    // at them.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(bits)) > width) {
      return support::Fail("invalid address block \"" + std::string(text) + "\"");
    }
    block.bits = static_cast<unsigned>(std::stoul(std::string(bits)));
  }
  return block;
}

bool AddressBlock::Contains(const net::ip::address& candidate) const {
  const net::ip::address address = unmapped(candidate);
  // Families never match each other, and this also keeps the byte arrays below equal in length.
  if (address.is_v4() != network.is_v4()) return false;
  auto prefixEqual = [this](const auto& a, const auto& b) {
    // Compares bit by bit from the top of each byte. With 20 bits, i = 19 gives byte 2 and bit 4:
    // two whole bytes and the upper half of the third must agree. With 0 bits every address of the
    // family matches.
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned byte = i / 8, bit = 7 - i % 8;
      if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
  };
  if (address.is_v4()) return prefixEqual(address.to_v4().to_bytes(), network.to_v4().to_bytes());
  return prefixEqual(address.to_v6().to_bytes(), network.to_v6().to_bytes());
}

void SetCallbackPolicy(CallbackPolicy policy) {
  PolicyState& s = state();
  std::lock_guard guard(s.lock);
  // Candidates are compared in unmapped form, so the stored addresses must have it too, or an
  // IPv4-mapped listening address would never equal its IPv4 candidate.
  for (auto& own : policy.own) own.first = unmapped(own.first);
  for (auto& local : policy.local) local = unmapped(local);
  s.policy = std::make_shared<const CallbackPolicy>(std::move(policy));
  s.tls.reset();
  s.tlsError.clear();
}

// Gives the reason an address is refused, or an empty string when it may be used. The fixed
// refusals come before the allow list, so no entry in that list can open them.
std::string CallbackAddressRefusal(const net::ip::address& candidate, std::uint16_t port) {
  const net::ip::address address = unmapped(candidate);
  if (address.is_unspecified()) return "unspecified address";
  if (address.is_multicast()) return "multicast address";
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    if (bytes[0] == 169 && bytes[1] == 254) return "link-local address";
    if (address.to_v4() == net::ip::address_v4::broadcast()) return "broadcast address";
  } else if (address.to_v6().is_link_local()) {
    return "link-local address";
  }
  const std::shared_ptr<const CallbackPolicy> policy = currentPolicy();
  for (const auto& [own, ownPort] : policy->own) {
    // Only the service's own port is closed: another port on the same machine passes this loop.
    if (ownPort != port) continue;
    if (own == address) return "the service's own listening address";
    // Listening on the unspecified address means listening on all of the machine's addresses, so
    // loopback and each address in policy.local count as the service itself.
    if (own.is_unspecified()) {
      if (address.is_loopback()) return "the service's own listening address";
      for (const auto& local : policy->local) {
        if (local == address) return "the service's own listening address";
      }
    }
  }
  // An empty allow list sets no limit; otherwise one matching block is enough.
  if (!policy->allow.empty()) {
    bool inside = false;
    for (const AddressBlock& block : policy->allow) inside = inside || block.Contains(address);
    if (!inside) return "outside the allowed callback addresses";
  }
  return {};
}

// Judges an address given as an IP literal early, before any callback is made. A host name yields
// an empty string here, because only connect knows what it resolves to. The port's digits are not
// checked, so the address must have passed ValidServerAddress.
std::string ServerAddressRefusal(std::string_view serverAddr) {
  // The "x" merely fills the code's place in the path; host and port alone are used.
  std::optional<Target> target = parseURL(CallbackURL(serverAddr, "x"));
  if (!target) return {};
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(target->host, ec);
  if (ec) return {};
  unsigned long port = 0;
  for (char c : target->port) port = port * 10 + static_cast<unsigned long>(c - '0');
  return CallbackAddressRefusal(address, static_cast<std::uint16_t>(port));
}

void SetCallbackSigningKey(std::shared_ptr<const SigningKey> key) {
  std::lock_guard guard(state().lock);
  state().key = std::move(key);
}

// The returned pointer keeps the key alive for a callback that is signing while
// SetCallbackSigningKey replaces it.
std::shared_ptr<const SigningKey> CallbackSigningKey() {
  std::lock_guard guard(state().lock);
  return state().key;
}

std::string CallbackMessageId(std::string_view code, bool success) {
  // Derived from the login's code (a bearer value, never shown) and its outcome: every attempt to
  // deliver one outcome carries the same id, and the id tells nothing of the code.
  const std::string input = "orv42 callback id\n" + std::string(code) + (success ? "\napproved" : "\nrefused");
  const auto digest = crypto::Sha256(crypto::AsBytes(input));
  // The first 16 of the digest's 32 bytes become 32 hexadecimal characters, 36 with the prefix.
  return "msg_" + support::HexEncode(std::span<const std::uint8_t>(digest.data(), 16));
}

// Reports the outcome through done, once. Failures found before the call starts are posted to the
// executor, so done does not run from inside this function and a caller may hold a lock or be half
// way through its own update.
void sendCallback(net::any_io_executor executor, const std::string& callbackURL, const AuthCallback& body,
                  std::function<void(support::Status)> done, std::chrono::milliseconds limit) {
  // Each callback holds a connection to a peer that may never answer: their number is bounded.
  static std::atomic<std::size_t> inFlight{0};
  // fetch_add returns the count before this call, so callers that see 0 up to the limit minus one
  // go on. A caller that sees the limit takes its increment back at once.
  if (inFlight.fetch_add(1) >= kMaxCallbacksInFlight) {
    inFlight.fetch_sub(1);
    metrics::CallbackEnded(metrics::CallbackOutcome::Overloaded, 0);
    net::post(executor, [done = std::move(done)] { done(support::Fail("too many callbacks in flight")); });
    return;
  }
  // From here on the slot is released by this wrapper, so every path below must end in done; one
  // that did not would hold its slot for the life of the process. The overload path above must not
  // use it, having already given its slot back.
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
  std::shared_ptr<net::ssl::context> tls;
  if (target->tls) {
    std::string error;
    tls = clientTls(error);
    if (!tls) {
      net::post(executor, [done = std::move(done), error] { done(support::Fail("https callback: " + error)); });
      return;
    }
  }
  std::string json = body.ToJSON();
  // Signed over the exact bytes sent; the id stays the same when this outcome is sent again.
  std::optional<WebhookHeaders> signature;
  // The key is fetched for each callback, so a newly set key applies to the next one. A signing
  // failure ends the callback; it is not sent unsigned instead.
  if (std::shared_ptr<const SigningKey> key = CallbackSigningKey()) {
    support::Result<WebhookHeaders> signed_ = SignWebhook(*key, CallbackMessageId(body.Code, body.Success), UnixNow(), json);
    if (!signed_) {
      net::post(executor, [done = std::move(done), why = signed_.error().message()] {
        done(support::Fail("signing the callback: " + why));
      });
      return;
    }
    signature = std::move(*signed_);
  }
  // Everything of the call runs on one strand of the executor.
  auto strand = net::make_strand(executor);
  net::dispatch(strand, [strand, target = std::move(*target), json = std::move(json), signature = std::move(signature),
                         tls = std::move(tls), done = std::move(done), limit]() mutable {
    // No one keeps this pointer: the handlers that Start registers hold the object from then on.
    // The signature lives in this lambda, long enough for the constructor that copies it.
    std::make_shared<CallbackCall>(strand, std::move(target), std::move(json), signature ? &*signature : nullptr,
                                   std::move(tls), std::move(done))
        ->Start(limit);
  });
}

}  // namespace orv42::web
