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

namespace {

// What the steps of every request of a route need from the frame; the table is only a registration
// helper, so the handlers hold these and not the table.
struct Frame {
  const TokenGuard* guard;
  WorkQueue* memoryHard;
  WorkQueue* files;
  WorkQueue* store;  // null: the stores are this process's own
};

// One request after its guard: the route's credential, the method, the field lengths, then the
// handler where its placement says. onStore: this already runs on the store queue.
void admit(const Frame& frame, const RouteRule& rule, const Request& request, Responder respond,
           std::shared_ptr<RouteSteps> steps, bool operatorCall, bool onStore) {
  const bool asksCredential = steps->credential && !operatorCall;
  if ((asksCredential || steps->placeBy) && frame.store != nullptr && !onStore) {
    // These steps may ask the shared store: never on the I/O thread. Strangers' checks hold at most
    // half of the queue's waiting places.
    const bool queued = frame.store->TryPost(
        [frame, &rule, &request, respond, steps, operatorCall] {
          admit(frame, rule, request, respond, steps, operatorCall, true);
        },
        operatorCall);
    if (!queued) respond(BusyReply());
    return;
  }
  if (asksCredential && !steps->credential()) return respond(frame.guard->Refuse(request));
  if (!rule.method.empty() && request.method != rule.method) return respond(MethodNotAllowedReply(rule.style));
  if (!operatorCall) {
    if (std::optional<Response> refused = FieldTooLong(request)) return respond(std::move(*refused));
  }
  const Placement where = steps->placeBy ? steps->placeBy() : rule.placement;
  WorkQueue* queue = where == Placement::Inline       ? (rule.storeFree ? nullptr : frame.store)
                     : where == Placement::MemoryHard ? frame.memoryHard
                                                      : frame.files;
  if (queue == nullptr || (onStore && queue == frame.store)) return steps->handle(std::move(respond));
  // Strangers' work holds at most half of the waiting places.
  const bool queued = queue->TryPost([steps, respond] { steps->handle(respond); }, operatorCall);
  if (!queued) respond(BusyReply());
}

}  // namespace

void RouteTable::addSteps(const RouteRule& spec, std::function<RouteSteps(const Request&)> stepsOf) {
  m_rules.push_back(spec);
  auto rule = std::make_shared<const RouteRule>(spec);
  const Frame frame{.guard = &m_guard, .memoryHard = &m_work, .files = &m_files, .store = m_store};
  m_router.Handle(spec.pattern, [frame, rule, stepsOf = std::move(stepsOf)](const Request& request, Responder respond) {
    // The guard answers first, whatever the method.
    const bool operatorCall = frame.guard->hasValidToken(request);
    if (rule->guard == Guard::Token && !operatorCall) return respond(frame.guard->Refuse(request));
    auto steps = std::make_shared<RouteSteps>(stepsOf(request));
    // The rule lives as long as the router's handler, which outlives every request it serves.
    admit(frame, *rule, request, std::move(respond), std::move(steps), operatorCall, false);
  });
}

void RouteTable::Add(const RouteRule& spec, Handler handler) {
  AddAsync(spec, [handler = std::move(handler)](const Request& request, Responder respond) { respond(handler(request)); });
}

void RouteTable::AddAsync(const RouteRule& spec, AsyncHandler handler) {
  struct Fixed {
    std::function<bool(const Request&)> credential;
    std::function<Placement(const Request&)> placeBy;
    AsyncHandler handler;
  };
  auto fixed = std::make_shared<const Fixed>(Fixed{spec.credential, spec.placeBy, std::move(handler)});
  addSteps(spec, [fixed](const Request& request) {
    RouteSteps steps;
    if (fixed->credential) steps.credential = [fixed, &request] { return fixed->credential(request); };
    if (fixed->placeBy) steps.placeBy = [fixed, &request] { return fixed->placeBy(request); };
    steps.handle = [fixed, &request](Responder respond) { fixed->handler(request, std::move(respond)); };
    return steps;
  });
}

}  // namespace orv42::web
