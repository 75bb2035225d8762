// The service's own pages: the console page, the static files and the health check.
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/web/frame/page_set.h"
#include "internal/orv42/web/frame/server.h"
#include "internal/orv42/web/frame/shared_stores.h"
#include "internal/orv42/web/transport/tls.h"

namespace orv42::web {

Response Server::handleIndex(const Request& request) {
  if (request.path != "/") return PlainTextReply(404, "404 page not found");
  support::Result<std::string> page = m_pages.ReadFile("orv.html");
  if (!page) return PlainTextReply(500, "Failed to load UI: " + page.error().message());
  // The token goes only to a page asked for with it (the printed access URLs carry it); anyone else
  // gets the page without it, and the page says where to find the access URL. A page asked for with a
  // token that is not (or no longer) the service's learns only that: the token itself is never echoed.
  const bool valid = hasValidToken(request);
  const bool presented = !PresentedToken(request).empty();
  const std::string token = valid ? m_guard.token() : std::string();
  std::string html = ReplaceAll(std::move(*page), "{{TOKEN}}", token);
  html = ReplaceAll(std::move(html), "{{TOKEN_STATE}}", valid ? "valid" : presented ? "refused" : "none");
  html = ReplaceAll(std::move(html), "{{VERSION}}", kVersion);
  html = ReplaceAll(std::move(html), "{{ALLOWED_CHARS}}", kAllowedChars);
  html = ReplaceAll(std::move(html), "{{TIMEZONES}}", kTimezones);
  Response r;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  m_auditLogger.LogAPIEvent("/", "GET", ClientAddress(request), 200);
  return r;
}

Response Server::handleStatic(const Request& request) {
  std::string_view name = std::string_view(request.path).substr(std::string_view("/static/").size());
  // A ".." segment could leave the page directory in development mode: refused in every mode.
  if (name.empty() || HasDotDotSegment(name)) return PlainTextReply(404, "404 page not found");
  support::Result<std::string> file = m_pages.ReadFile(name);
  if (!file) return PlainTextReply(404, "404 page not found");
  // The pages trim a master secret by the same list of blanks as the rest of the program: the
  // script gets it from here.
  if (name == "secret-text.js") *file = ReplaceAll(std::move(*file), "{{WHITE_SPACE}}", core::WhiteSpaceCodePointList());
  std::string type = "text/plain";
  if (name.ends_with(".css")) {
    type = "text/css";
  } else if (name.ends_with(".js")) {
    type = "application/javascript";
  } else if (name.ends_with(".png")) {
    type = "image/png";
  } else if (name.ends_with(".jpg") || name.ends_with(".jpeg")) {
    type = "image/jpeg";
  } else if (name.ends_with(".svg")) {
    type = "image/svg+xml";
  } else if (name.ends_with(".woff2")) {
    type = "font/woff2";  // the console's compiled-in fonts
  }
  Response r;
  r.SetHeader("Content-Type", type);
  r.body = std::move(*file);
  return r;
}

Response Server::handleHealth(const Request&) {
  // A change the token file could not take stays in memory only; the operator sees it here until a
  // save succeeds.
  const std::string saveError = m_stores->lastSaveError();
  // The shared store out of reach (no primary known while the store fails over): the routes that need
  // it answer 503 until it is back; everything else serves.
  const bool storeAway = m_pool != nullptr && !m_pool->Available();
  support::JSONObjectWriter health;
  if (storeAway) {
    health.String("status", "degraded")
        .String("version", kVersion)
        .Object("store", support::JSONObjectWriter().String("status", "unavailable").String("error", m_pool->LastFailure()));
  } else if (saveError.empty()) {
    health.String("status", "ok").String("version", kVersion);
  } else {
    health.String("status", "degraded")
        .String("version", kVersion)
        .String("last_save_error", "Could not save the token file: " + saveError);
  }
  // A certificate renewal that could not be loaded: the previous pair still serves, and the
  // operator sees why here until a reload succeeds.
  if (m_tls) {
    if (const std::string reloadError = m_tls->reloadError(); !reloadError.empty()) {
      health.Object("tls", support::JSONObjectWriter().String("reload_error", reloadError));
    }
  }
  return JSONReply(200, health.Finish());
}

}  // namespace orv42::web
