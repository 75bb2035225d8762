// The verification area: the verification page and the secret-based approval.
#include "internal/orv42/web/areas/login_approval/verification.h"

#include <kainjow/mustache.hpp>

#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/web/areas/login_approval/login_approval.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

namespace {


constexpr std::string_view kNotFound = "Invalid or expired authentication code";

}  // namespace

void VerificationArea::RegisterRoutes(RouteTable& routes) {
  // Every method reaches the handler: it answers GET and POST and refuses the rest itself, after
  // the link and the pending login have been checked.
  // The page is quick; an approval by secret derives the pepper and knock words (memory-hard) and
  // then waits for the login server's answer on the executor. Approvals come from strangers: they
  // hold at most half the pool's waiting places, and only an approval for a pending login of that
  // user takes one: a request for an unknown code or another user is answered at once.
  routes.AddAsync({.pattern = "/verify/", .placeBy = [this](const Request& r) { return approvalPlacement(r); }},
                  [this](const Request& r, Responder respond) { handleVerify(r, std::move(respond)); });
}

void VerificationArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogSystemEvent(event, message, details);
}

void VerificationArea::refusal(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogRefusal(event, message, details);
}

Response VerificationArea::storeFailed(const support::Error& error, bool page) const {
  refusal("AUTH_ERROR", "Store unavailable", error.message());
  return page ? renderErrorPage("Store unavailable", 503) : StoreUnavailableReply();
}

Placement VerificationArea::approvalPlacement(const Request& request) const {
  if (request.method != "POST") return Placement::Inline;
  std::string code = request.path.substr(std::string_view("/verify/").size());
  if (std::size_t q = code.find('?'); q != std::string::npos) code.resize(q);
  if (code.empty()) return Placement::Inline;
  support::Result<std::optional<PendingLogin>> entry = m_auths.Load(code);
  // A store that cannot be reached now is found so again by the handler, which answers at once.
  const bool pending = entry && *entry && (*entry)->Username == request.Query("user") && !(*entry)->Expired;
  return pending ? Placement::MemoryHard : Placement::Inline;
}

void VerificationArea::handleVerify(const Request& request, Responder respond) {
  std::string code = request.path.substr(std::string_view("/verify/").size());
  if (std::size_t q = code.find('?'); q != std::string::npos) code.resize(q);
  if (code.empty()) return respond(JSONErrorReply(400, "Missing authentication code"));
  if (std::optional<Response> tooLong = FieldTooLong("code", code)) return respond(std::move(*tooLong));
  const std::string user = request.Query("user");
  if (user.empty()) return respond(JSONErrorReply(400, "Missing username parameter"));
  support::Result<std::optional<PendingLogin>> loaded = m_auths.Load(code);
  if (!loaded) return respond(storeFailed(loaded.error(), request.method == "GET"));
  if (!*loaded) {
    // The client, not its port: a flood from one client folds into one line.
    refusal("VERIFY_ERROR", "Session not found",
            "code=" + BearerTag(code) + ", user=" + user + ", remote=" + ClientAddress(request));
    return respond(renderErrorPage(kNotFound, 404));
  }
  const PendingLogin& entry = **loaded;
  const bool sameUser = user == entry.Username;
  if (request.method == "GET") {
    if (!sameUser) {
      refusal("AUTH_ERROR", "Username mismatch", "expected=" + entry.Username + ", got=" + user);
      return respond(renderErrorPage("Username mismatch", 403));
    }
    return respond(handleVerifyGet(request, entry));
  }
  if (request.method == "POST") {
    if (!sameUser) {
      refusal("AUTH_ERROR", "Username mismatch", "expected=" + entry.Username + ", got=" + user);
      return respond(JSONErrorReply(403, "Username mismatch"));
    }
    return handleVerifyPost(request, entry, std::move(respond));
  }
  respond(PlainTextReply(405, "Method not allowed"));
}

Response VerificationArea::handleVerifyGet(const Request& request, const PendingLogin& entry) {
  if (support::Status loaded = m_ctx.pages.LoadTemplates(); !loaded) {
    audit("AUTH_ERROR", "Failed to load templates", loaded.error().message());
    return PlainTextReply(500, "Internal server error");
  }
  const std::string& code = entry.Code;
  const std::string& user = entry.Username;
  if (entry.Expired) {
    if (support::Result<bool> removed = m_auths.Remove(code); !removed) return storeFailed(removed.error(), true);
    return renderErrorPage("Authentication code expired", 410);
  }
  // The template engine escapes every value for HTML text and quoted attributes; the page's
  // script reads the values back from the document, never from script text.
  kainjow::mustache::data data;
  data.set("Code", code);
  data.set("User", user);
  data.set("ServerAddr", entry.ServerAddr);
  data.set("ServerID", entry.ServerID);
  data.set("ExpiresIn", std::to_string(entry.SecondsLeft));
  // The page signs the approval only for a user with an enrolled approval key.
  support::Result<std::optional<EnrolledKey>> enrolled = m_approvalKeys.Lookup(user);
  if (!enrolled) return storeFailed(enrolled.error(), true);
  data.set("ApprovalKey", *enrolled ? "enrolled" : "none");
  // Only an enrolled user's approvals are counted; the page shows what is left of them.
  data.set("TriesLeft", std::to_string(kMaxFailedApprovals - entry.FailedApprovals));
  data.set("BaseURL", m_ctx.baseURL(request));
  data.set("Version", std::string(kVersion));
  support::Result<std::string> html = m_ctx.pages.Render("verify", data);
  if (!html) {
    audit("AUTH_ERROR", "Failed to render template", html.error().message());
    return PlainTextReply(500, "Internal server error");
  }
  Response r;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(*html);
  return r;
}

void VerificationArea::handleVerifyPost(const Request& request, const PendingLogin& entry, Responder respond) {
  const std::string code = entry.Code;
  const std::string user = entry.Username;
  const std::string tag = BearerTag(code);
  if (entry.Expired) {
    if (support::Result<bool> removed = m_auths.Remove(code); !removed)
      return respond(storeFailed(removed.error(), false));
    refusal("AUTH_ERROR", "Authentication code expired", "code=" + tag);
    return respond(JSONErrorReply(410, "Authentication code expired"));
  }
  auto body = std::make_shared<ApprovalSecret>();
  if (!support::DecodeJSONObject(
          request.body, {{"master_secret", &body->masterSecret.value}, {"passphrase", &body->passphrase.value}})) {
    refusal("AUTH_ERROR", "Invalid request format", ClientAddress(request));
    return respond(JSONErrorReply(400, "Invalid request format"));
  }
  core::CanonicaliseSecret(body->masterSecret.value);
  core::CanonicalisePassphrase(body->passphrase.value);
  if (support::Status valid = core::ValidateSecret(body->masterSecret.value); !valid) {
    refusal("AUTH_ERROR", "Invalid master secret", user);
    return respond(VerifyPageReply(400, false, "", valid.error().message()));
  }
  // On the worker pool (the route's placement): the approval key's check and the pepper are
  // memory-hard; the callback then waits on the executor.
  ApproveLogin(m_ctx, m_auths, m_approvalKeys, entry, {.road = ApprovalRoad::Secret, .secret = std::move(body)},
               std::move(respond));
}

}  // namespace orv42::web
