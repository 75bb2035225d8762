// The route table the areas register into: guard, method check and placement, stated once per route.
#include "internal/orv42/web/frame/routes.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/text.h"

#include <limits>

namespace orv42::web {

void TokenGuard::SetToken(std::string token) {
  auto* held = new std::string(std::move(token));
  std::shared_ptr<const std::string> next(held, [](const std::string* gone) {
    crypto::WipeString(*const_cast<std::string*>(gone));
    delete gone;
  });
  std::lock_guard lock(m_lock);
  m_token.swap(next);
}

std::shared_ptr<const std::string> TokenGuard::current() const {
  std::lock_guard lock(m_lock);
  return m_token;
}

std::string TokenGuard::token() const {
  const std::shared_ptr<const std::string> held = current();
  return held ? *held : std::string();
}

std::string PresentedToken(const Request& request) {
  std::string presented = request.Query("token");
  if (presented.empty()) presented = request.Header("X-Access-Token");
  return presented;
}

bool TokenGuard::hasValidToken(const Request& request) const {
  const std::string presented = PresentedToken(request);
  if (presented.empty()) return false;
  const std::shared_ptr<const std::string> held = current();
  return held && crypto::ConstantTimeEquals(presented, *held);
}

Response TokenGuard::Refuse(const Request& request) const {
  Response refused = JSONErrorReply(401, "Unauthorized");
  m_auditLogger.LogAPIEvent(request.path, request.method, ClientAddress(request), 401);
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

Response StoreUnavailableReply() { return JSONErrorReply(503, "Store unavailable"); }

Response BusyReply() {
  Response r = JSONErrorReply(503, "Server busy - please try again shortly");
  r.SetHeader("Retry-After", "1");
  return r;
}

namespace {

struct FieldLimit {
  std::string_view key;   // JSON member or query parameter
  std::string_view name;  // as the answer names it
  std::size_t limit;
};

constexpr std::size_t kFieldLimit = 256;
constexpr FieldLimit kFieldLimits[] = {
    {"code", "Code", kFieldLimit},
    {"server_id", "Server ID", kFieldLimit},
    {"address", "Address", kFieldLimit},
    {"username", "Username", kFieldLimit},
    {"user", "Username", kFieldLimit},
    {"server_addr", "Server address", kFieldLimit},
    {"fingerprint", "Fingerprint", kFieldLimit},
    {"type", "Type", kFieldLimit},
    {"proof", "Proof", kFieldLimit},
    {"token", "Token", kFieldLimit},
    {"bootstrap_token", "Bootstrap token", 128},
};

const FieldLimit* limitOf(std::string_view key) {
  for (const FieldLimit& f : kFieldLimits) {
    if (support::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

Response tooLong(const FieldLimit& f) { return JSONErrorReply(400, std::string(f.name) + " too long"); }

}  // namespace

std::optional<Response> FieldTooLong(std::string_view field, std::string_view value) {
  const FieldLimit* f = limitOf(field);
  if (f != nullptr && value.size() > f->limit) return tooLong(*f);
  return std::nullopt;
}

std::optional<Response> FieldTooLong(const Request& request) {
  for (const FieldLimit& f : kFieldLimits) {
    if (request.Query(f.key).size() > f.limit) return tooLong(f);
  }
  if (request.body.empty()) return std::nullopt;
  // The handlers read the body's first JSON value; a body that is not an object holds no field.
  const std::optional<std::string> over = support::FirstStringOverLimit(request.body, [](std::string_view key) {
    const FieldLimit* f = limitOf(key);
    return f == nullptr ? std::numeric_limits<std::size_t>::max() : f->limit;
  });
  if (!over) return std::nullopt;
  return tooLong(*limitOf(*over));
}

AsyncHandler RouteTable::preamble(const RouteRule& spec, AsyncHandler handler) const {
  // The table is only a registration helper: handlers hold the guard and pool, not the table.
  return [tokens = &m_guard, guard = spec.guard, method = spec.method, style = spec.style,
          credential = spec.credential, handler = std::move(handler)](const Request& request, Responder respond) {
    // The guard answers first, whatever the method.
    const bool operatorCall = tokens->hasValidToken(request);
    if (guard == Guard::Token && !operatorCall) return respond(tokens->Refuse(request));
    if (credential && !operatorCall && !credential(request)) return respond(tokens->Refuse(request));
    if (!method.empty() && request.method != method) return respond(MethodNotAllowedReply(style));
    if (!operatorCall) {
      if (std::optional<Response> refused = FieldTooLong(request)) return respond(std::move(*refused));
    }
    handler(request, std::move(respond));
  };
}

namespace {

// The rule's placement for this request, and the queue that runs it (null: the I/O thread).
WorkQueue* queueFor(const RouteRule& rule, const Request& request, WorkQueue& memoryHard, WorkQueue& files,
                    WorkQueue* store) {
  const Placement where = rule.placeBy ? rule.placeBy(request) : rule.placement;
  if (where == Placement::Inline) return rule.storeFree ? nullptr : store;
  return where == Placement::MemoryHard ? &memoryHard : &files;
}

}  // namespace

void RouteTable::Add(const RouteRule& spec, Handler handler) {
  AddAsync(spec, [handler = std::move(handler)](const Request& request, Responder respond) { respond(handler(request)); });
}

void RouteTable::AddAsync(const RouteRule& spec, AsyncHandler handler) {
  m_rules.push_back(spec);
  AsyncHandler run = std::move(handler);
  if (spec.placement != Placement::Inline || spec.placeBy || (m_store != nullptr && !spec.storeFree)) {
    run = [rule = spec, memoryHard = &m_work, files = &m_files, store = m_store, tokens = &m_guard,
           handler = std::move(run)](const Request& request, Responder respond) {
      WorkQueue* queue = queueFor(rule, request, *memoryHard, *files, store);
      if (queue == nullptr) return handler(request, std::move(respond));
      // Strangers' work holds at most half of the waiting places.
      const bool queued =
          queue->TryPost([&request, respond, handler] { handler(request, respond); }, tokens->hasValidToken(request));
      if (!queued) respond(BusyReply());
    };
  }
  m_router.Handle(spec.pattern, preamble(spec, std::move(run)));
}

}  // namespace orv42::web
