// The route table the areas register into. A registration states once how the frame treats the
// route before its handler runs: the method it takes, whether the access token guards it, the
// reply style of the frame's own refusals, and whether the handler runs on the I/O thread (quick
// work) or on the worker pool (CPU-heavy work).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/router.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::web {

// The token a request presents: the query parameter "token" first; only when it is empty the header
// "X-Access-Token". Every reader of the access token (the guard, the sessions kept under it) uses
// this one rule.
std::string PresentedToken(const Request& request);

// The access-token test and the guard's refusal.
class TokenGuard {
 public:
  explicit TokenGuard(const audit::Logger& auditLogger) : m_auditLogger(auditLogger) {}
  // Safe while requests are served: a replica takes on the cluster's token when the store holds
  // another one. The token replaced is overwritten once no request still compares against it.
  void SetToken(std::string token);
  std::string token() const;

  // The query parameter "token" first; only when it is empty the header "X-Access-Token". The
  // comparison takes the same time whatever the bytes.
  bool hasValidToken(const Request& request) const;
  // 401 {"error":"Unauthorized"} and its audit event.
  Response Refuse(const Request& request) const;

 private:
  std::shared_ptr<const std::string> current() const;

  const audit::Logger& m_auditLogger;
  mutable std::mutex m_lock;
  std::shared_ptr<const std::string> m_token;
};

enum class Guard { Open, Token };
// JSON: refusals are JSON errors with their status. Plain: the legacy style, where a refused method
// is a plain-text 405 and an undecodable body a 200 {"success":false,...} reply.
enum class ReplyStyle { JSON, Plain };
// What a route's work needs, and so where its handler runs: nothing (the I/O thread, for quick work),
// a memory-hard derivation (the pool with one worker per admitted Argon2id run), or file I/O (the
// queue of file saves).
enum class Placement { Inline, MemoryHard, Files };

struct RouteRule {
  std::string pattern{};
  std::string method{};  // empty: every method
  Guard guard = Guard::Open;
  ReplyStyle style = ReplyStyle::JSON;
  Placement placement = Placement::Inline;
  // An open route's own credential (a registration token, say), checked before any work is queued
  // (on the store queue when the stores are shared, since it may ask them; else on the I/O thread);
  // a request it refuses gets the guard's 401. Null: none.
  std::function<bool(const Request&)> credential{};
  // Where this request's work runs, when that depends on the request (a route with a memory-hard
  // road and a light one); null: placement. Runs where the credential does.
  std::function<Placement(const Request&)> placeBy{};
  // The handler uses none of the stores. With a store shared by several replicas, every other
  // handler placed Inline runs on the store queue instead, so that no call to the store (a network
  // round trip, a timeout when it is away) ever holds the I/O thread.
  bool storeFree = false;
};

// Every field of a request without the access token has a length limit, checked before anything
// is stored: 256 bytes, a bootstrap token 128. The answer for the first field over its limit,
// 400 {"error":"<Field> too long"}, or nullopt when all fit. Looks at the JSON body's members
// (names without regard to case) and the query parameters.
std::optional<Response> FieldTooLong(const Request& request);
// The same for one value, named as the answers name it.
std::optional<Response> FieldTooLong(std::string_view field, std::string_view value);

// The JSON answers of the API routes.
inline Response sendAPIResponse(int status, std::string json) { return JSONReply(status, std::move(json)); }
inline Response sendJSONResponse(int status, std::string json) { return JSONReply(status, std::move(json)); }

// "Method not allowed" and "Invalid request" in a route's style.
Response MethodNotAllowedReply(ReplyStyle style);
Response InvalidRequestReply(ReplyStyle style);
// The answer when the worker pool's queue is full.
Response BusyReply();
// The answer when the shared store of several replicas cannot be reached.
Response StoreUnavailableReply();

// A JSON body decoded once, when its request arrives, and how that went: a route's credential, its
// placement and its handler all receive this one record (Body has
// `support::Status Decode(std::string_view)`).
template <typename Body>
struct Decoded {
  Body body{};
  support::Status status{};  // the decoding's error, when it failed
  explicit operator bool() const { return status.has_value(); }
};

// The steps of a route whose body is decoded once, in the roles of RouteRule's credential and placeBy
// (null: none, the rule's placement) and of its handler.
template <typename Body>
struct BodyRoute {
  std::function<bool(const Request&, const Decoded<Body>&)> credential{};
  std::function<Placement(const Request&, const Decoded<Body>&)> placeBy{};
  std::function<Response(const Request&, Decoded<Body>&)> handler{};
};

// One request's own steps after the guard, bound to the request (and its decoded body). The
// credential and placeBy may call the stores: with a shared store they run on the store queue.
struct RouteSteps {
  std::function<bool()> credential{};
  std::function<Placement()> placeBy{};
  std::function<void(Responder)> handle{};
};

class RouteTable {
 public:
  // Every rule added is also appended to `rules` (the start-up listing is checked against them).
  // store: the queue of calls to a shared store; null when the stores are this process's own.
  RouteTable(Router& router, const TokenGuard& guard, WorkQueue& work, WorkQueue& files, std::vector<RouteRule>& rules,
             WorkQueue* store = nullptr)
      : m_router(router), m_guard(guard), m_work(work), m_files(files), m_store(store), m_rules(rules) {}

  // A handler that answers at once; placed on a queue it runs there.
  void Add(const RouteRule& spec, Handler handler);
  // A handler that answers later through its responder (it waits on a timer, a channel or a peer
  // without holding a thread). Placed Inline it runs on the I/O thread and must not block; placed on
  // a queue it runs there and may answer after it returns.
  void AddAsync(const RouteRule& spec, AsyncHandler handler);
  // A handler of a JSON body: the frame decodes the body into a Body record (which has
  // `support::Status Decode(std::string_view)`) and answers "Invalid request" in the route's
  // style when that fails.
  // A route whose body is decoded once, on arrival (after the guard), into the record its steps share;
  // a body that does not decode still reaches them, with the error in its status. The rule's own
  // credential and placeBy are not used.
  template <typename Body>
  void AddWithBody(const RouteRule& spec, BodyRoute<Body> route) {
    auto fixed = std::make_shared<const BodyRoute<Body>>(std::move(route));
    addSteps(spec, [fixed](const Request& request) {
      auto decoded = std::make_shared<Decoded<Body>>();
      decoded->status = decoded->body.Decode(request.body);
      RouteSteps steps;
      if (fixed->credential) {
        steps.credential = [fixed, decoded, &request] { return fixed->credential(request, *decoded); };
      }
      if (fixed->placeBy) steps.placeBy = [fixed, decoded, &request] { return fixed->placeBy(request, *decoded); };
      steps.handle = [fixed, decoded, &request](Responder respond) { respond(fixed->handler(request, *decoded)); };
      return steps;
    });
  }
  template <typename Body>
  void AddDecoded(const RouteRule& spec, std::function<Response(const Request&, Body&)> handler) {
    Add(spec, [style = spec.style, handler = std::move(handler)](const Request& request) {
      Body body;
      if (!body.Decode(request.body)) return InvalidRequestReply(style);
      return handler(request, body);
    });
  }

 private:
  // Registers the rule with the steps each of its requests gets (made once the guard has let the
  // request through).
  void addSteps(const RouteRule& spec, std::function<RouteSteps(const Request&)> stepsOf);

  Router& m_router;
  const TokenGuard& m_guard;
  WorkQueue& m_work;
  WorkQueue& m_files;
  WorkQueue* m_store;
  std::vector<RouteRule>& m_rules;
};

}  // namespace orv42::web
