// Transport-neutral HTTP request and response values, so handlers can be called without a socket.
#include "internal/orv42/web/transport/http.h"

#include <future>
#include <mutex>

#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/text.h"

namespace orv42::web {

// Bytes outside the unreserved set become % and two upper-case hex digits, high half first: a
// space (0x20) gives "%20", "/" gives "%2F" unless keepAlso contains it. Multi-byte characters are
// encoded byte by byte.
std::string PercentEncode(std::string_view text, std::string_view keepAlso) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // A zero byte is escaped even if keepAlso contains one.
    if (unreserved || (c != 0 && keepAlso.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns nullopt for the whole text if one escape is cut short or has a non-hex digit. The result
// can hold any byte, zero included.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3, so at i = 0 the test 2 >= 3 lets
      // it through, while "%4" stops here.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = support::HexDigitValue(text[i + 1]);
      int lo = support::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// On failure path is left as it was, but rawQuery has already been overwritten.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::size_t q = target.find('?');
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives path "/a?b" and rawQuery "x=1".
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // A plus sign is an ordinary character in a path; Query turns it into a space.
  std::optional<std::string> decoded = PercentDecode(rawPath, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (support::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// The first usable match wins: for "a=1&b=x+y&b=z", "b" gives "x y". An absent name and an empty
// value both give an empty string.
std::string Request::Query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = PercentDecode(pair.substr(0, eq), true);
    // A pair whose key does not decode is skipped, as is a matching one whose value does not; the
    // search goes on.
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    std::optional<std::string> value = PercentDecode(pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return {};
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // A replaced header keeps its place and the spelling of its first name; only the value
    // changes.
    if (support::EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (support::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Shared by all copies of a Responder. Whoever first flips done sends the one answer; the
// destructor runs when the last copy is gone.
struct Responder::State {
  std::function<void(Response)> send;
  std::atomic<bool> done{false};
  std::mutex evictionLock;
  std::function<bool()> eviction;
  const metrics::RouteCounters* route = nullptr;
  metrics::Stopwatch::time_point started{};
  ~State() {
    // A handler that lost its responder without answering must not leave the client waiting.
    if (!done.exchange(true) && send) {
      if (route != nullptr) route->Observe(500, metrics::SecondsSince(started));
      send(PlainTextReply(500, "Internal server error"));
    }
  }
};

Responder::Responder(std::function<void(Response)> send) : m_state(std::make_shared<State>()) {
  m_state->send = std::move(send);
}

void Responder::operator()(Response response) const {
  if (!m_state || m_state->done.exchange(true)) return;
  {
    // The eviction handler usually holds a copy of this responder: dropped once answered.
    std::lock_guard lock(m_state->evictionLock);
    // Breaks the cycle in which the state owns the handler and the handler's responder owns the
    // state; otherwise the state would never be freed.
    m_state->eviction = nullptr;
  }
  if (m_state->route != nullptr) m_state->route->Observe(response.status, metrics::SecondsSince(m_state->started));
  m_state->send(std::move(response));
}

// Keeps only a pointer, so the counters must outlive the state. Without counting, route stays null
// and answering records nothing.
void Responder::Measure(const metrics::RouteCounters& route) const {
  if (!m_state || !metrics::Counting()) return;
  m_state->route = &route;
  m_state->started = metrics::Stopwatch::now();
}

bool Responder::answered() const { return m_state && m_state->done.load(); }

void Responder::SetEvictionHandler(std::function<bool()> evict) const {
  if (!m_state) return;
  std::lock_guard lock(m_state->evictionLock);
  m_state->eviction = std::move(evict);
}

bool Responder::evictable() const {
  if (!m_state) return false;
  std::lock_guard lock(m_state->evictionLock);
  return static_cast<bool>(m_state->eviction);
}

std::function<bool()> Responder::Evictor() const {
  // Holds the state weakly, so a stored evictor does not delay the destructor's 500 for a dropped
  // responder.
  return [weak = std::weak_ptr<State>(m_state)] {
    std::shared_ptr<State> state = weak.lock();
    if (!state || state->done.load()) return false;
    std::function<bool()> evict;
    {
      std::lock_guard lock(state->evictionLock);
      // The handler runs from a copy and without the lock: answering takes evictionLock again,
      // which would deadlock, and clears the stored function.
      evict = state->eviction;
    }
    return evict && evict();
  };
}

std::string ClientAddress(const Request& request) {
  if (!request.client.empty()) return request.client;
  return network::ExtractClientIP(request.remoteAddr);
}

// Blocks the calling thread until the answer arrives, so the handler must not need that thread to
// finish later. A handler that drops its responder still ends the wait, through the 500 sent by
// State's destructor.
Response ServeAndWait(const AsyncHandler& handler, const Request& request) {
  auto promise = std::make_shared<std::promise<Response>>();
  std::future<Response> answer = promise->get_future();
  handler(request, Responder([promise](Response r) { promise->set_value(std::move(r)); }));
  return answer.get();
}

Response PlainTextReply(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Response JSONReply(int status, std::string json) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Response JSONErrorReply(int status, std::string_view message) {
  return JSONReply(status, support::JSONObjectWriter().String("error", message).Finish());
}

Response TooManyFromThisAddress(std::string_view message) {
  metrics::Refused(metrics::Refusal::Quota);
  Response r = JSONErrorReply(429, message);
  r.SetHeader("Retry-After", "60");
  return r;
}

}  // namespace orv42::web
