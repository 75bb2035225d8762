// The route table the areas register into: guard, method check and placement, stated once per route.
#include "internal/orv42/web/routes.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"

namespace orv42::web {

// The header counts only when the query has no token: a wrong query token fails even beside a
// correct header.
bool TokenGuard::hasValidToken(const Request& request) const {
  std::string presented = request.Query("token");
  if (presented.empty()) presented = request.Header("X-Access-Token");
  if (presented.empty()) return false;
  return crypto::ConstantTimeEquals(presented, m_token);
}

Response TokenGuard::Refuse(const Request& request) const {
  Response refused = JSONErrorReply(401, "Unauthorized");
  m_auditLogger.LogAPIEvent(request.path, request.method, network::ExtractClientIP(request.remoteAddr), 401);
  return refused;
}

Response MethodNotAllowedReply(ReplyStyle style) {
  if (style == ReplyStyle::Plain) return PlainTextReply(405, "Method not allowed");
  return JSONErrorReply(405, "Method not allowed");
}

Response InvalidRequestReply(ReplyStyle style) {
  if (style == ReplyStyle::JSON) return JSONErrorReply(400, "Invalid request");
  // The legacy routes answer every failure with 200 and a text type.
  Response r;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = support::JSONObjectWriter().Bool("success", false).String("error", "Invalid request").Finish() + "\n";
  return r;
}

Response BusyReply() {
  Response r = JSONErrorReply(503, "Server busy - please try again shortly");
  r.SetHeader("Retry-After", "1");
  return r;
}

// Wraps the handler in the checks the route declares; the first that fails answers and the handler
// never runs. On a token route for GET, a POST without a valid token gets 401, with one 405. The
// guard is held by pointer and must outlive the registered handlers.
AsyncHandler RouteTable::preamble(const RouteSpec& spec, AsyncHandler handler) const {
  // The table is only a registration helper: handlers hold the guard and pool, not the table.
  return [tokens = &m_guard, guard = spec.guard, method = spec.method, style = spec.style, handler = std::move(handler)](
             const Request& request, Responder respond) {
    // The guard answers first, whatever the method.
    if (guard == Guard::Token && !tokens->hasValidToken(request)) return respond(tokens->Refuse(request));
    // An empty method in the spec accepts any; otherwise the match is exact, so HEAD does not pass
    // for GET.
    if (!method.empty() && request.method != method) return respond(MethodNotAllowedReply(style));
    handler(request, std::move(respond));
  };
}

void RouteTable::Add(const RouteSpec& spec, Handler handler) {
  AsyncHandler run;
  if (spec.placement == Placement::Pool) {
    run = [work = &m_work, handler = std::move(handler)](const Request& request, Responder respond) {
      // respond is copied because the refusal below still needs it. The request is held by
      // reference, so it must stay alive until the worker has answered.
      const bool queued = work->TryPost([&request, respond, handler] { respond(handler(request)); });
      if (!queued) respond(BusyReply());
    };
  } else {
    run = [handler = std::move(handler)](const Request& request, Responder respond) { respond(handler(request)); };
  }
  // The checks wrap the pool hand-off, so a request they refuse takes no place in the queue.
  m_router.Handle(spec.pattern, preamble(spec, std::move(run)));
}

// spec.placement is not read here: the handler starts on the calling thread and may keep respond
// to answer later.
void RouteTable::AddAsync(const RouteSpec& spec, AsyncHandler handler) {
  m_router.Handle(spec.pattern, preamble(spec, std::move(handler)));
}

}  // namespace orv42::web
