// Transport-neutral HTTP request and response values, so handlers can be called without a socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/metrics/metrics.h"

namespace orv42::web {

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query, percent-encoded
  std::string path;        // percent-decoded path
  std::string rawQuery;    // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  crypto::SecureString body;  // may hold a secret: wiped when the request is released
  std::string remoteAddr;  // peer "host:port" ("[v6]:port" for IPv6)
  // The client's address as the audit trail records it and quotas count it: the peer's address,
  // or behind a trusted proxy the address the proxy reported. Empty in requests made in process
  // (ClientAddress then falls back to the peer).
  std::string client;

  // First value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  // First value of a query parameter after percent-decoding ("+" is a blank); empty when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
};

// A handler that answers at once.
using Handler = std::function<Response(const Request&)>;

// Delivers the one answer of a request. A handler may keep it and answer later from any thread
// (after a timer, a channel, an outgoing call) without holding a thread while it waits. Only the
// first answer counts; when every copy is dropped without an answer, the client gets a plain 500.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Response)> send);
  void operator()(Response response) const;
  // True once an answer was given.
  bool answered() const;

  // A request that waits (a long poll) may say how it gives up when the service needs its
  // connection for another client: the handler answers at once (true) with a response carrying
  // "Connection: close", or returns false when it had already answered.
  void SetEvictionHandler(std::function<bool()> evict) const;
  bool evictable() const;
  // Runs the eviction handler; false when there is none or it freed nothing. Holds the responder
  // weakly, so keeping it does not keep the request alive.
  std::function<bool()> Evictor() const;

  // Counts the answer under these route counters, timed from now (the router calls it once it has
  // picked the route).
  void Measure(const metrics::RouteCounters& route) const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// A handler that answers through its responder. The request stays valid until the responder has
// been called or dropped.
using AsyncHandler = std::function<void(const Request&, Responder)>;

// Runs an async handler in place and waits for its answer (tests and in-process callers).
Response ServeAndWait(const AsyncHandler& handler, const Request& request);

// The client's address (Request::client, else the peer's address without its port).
std::string ClientAddress(const Request& request);

// Splits a request target into decoded path and raw query; false when the path holds a bad
// percent escape.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery);

// Percent-encoding: unreserved characters (letters, digits, "-", ".", "_", "~") and those of
// keepAlso stay literal, every other byte becomes %XX (upper-case hex).
std::string PercentEncode(std::string_view text, std::string_view keepAlso = {});

// Percent-decoding; "+" becomes a blank when plusAsSpace. nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// Replies of the frame: plain text ("text/plain; charset=utf-8", nosniff, message + newline) and
// JSON ("application/json", the JSON text + newline).
Response PlainTextReply(int status, std::string_view message);
Response JSONReply(int status, std::string json);
// {"error": message} as a JSON reply.
Response JSONErrorReply(int status, std::string_view message);
// 429 with Retry-After and the message: one client holds its whole share of a store.
Response TooManyFromThisAddress(std::string_view message);

}  // namespace orv42::web
