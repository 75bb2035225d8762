// The page set of the web service: the console page, static files, page templates, the health
// check and the HTML error page.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>

#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/web/frame/pages.h"
#include "internal/orv42/web/frame/server.h"
#include "internal/orv42/web/areas/server_setup/token_records.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"

namespace orv42::web {

namespace {

constexpr std::string_view kDevFrontendDir = "cmd/orv42/frontend/";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

bool hasDotDotSegment(std::string_view name) {
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t next = name.find('/', pos);
    if (next == std::string_view::npos) next = name.size();
    if (name.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

}  // namespace

Response renderErrorPage(std::string_view message, int status) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(
               "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Authentication Error</title>\n"
               "</head>\n<body style=\"background:#0d0f14;color:#f0f2f5;font-family:monospace;padding:40px;\">\n"
               "<h2 style=\"color:#f87171;\">❌ Authentication Error</h2>\n<p>") +
           std::string(message) +
           "</p>\n<p><a href=\"/\" style=\"color:#cfc205;\">Return to ORV-42</a></p>\n</body>\n</html>\n";
  return r;
}

support::Result<std::string> Pages::ReadFile(std::string_view name) const {
  if (m_devMode) {
    // A NUL would cut the name short at the system call (orv.js%00.png would open orv.js), and a
    // directory opens but reads as nothing: both are files that do not exist.
    if (name.find('\0') != std::string_view::npos) {
      return support::Fail("open frontend/: invalid file name", support::ErrorKind::NotFound);
    }
    const std::string path = std::string(kDevFrontendDir) + std::string(name);
    std::error_code typeError;
    if (!std::filesystem::is_regular_file(path, typeError)) {
      return support::Fail("open " + path + ": not a regular file", support::ErrorKind::NotFound);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return support::Fail("open " + path + ": " + std::strerror(errno), support::ErrorKind::NotFound);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return support::Fail("read " + path + ": read error", support::ErrorKind::Io);
    return ss.str();
  }
  auto it = m_frontend.find(name);
  if (it == m_frontend.end()) {
    return support::Fail("open frontend/" + std::string(name) + ": file does not exist", support::ErrorKind::NotFound);
  }
  return std::string(it->second);
}

support::Status Pages::LoadTemplates() {
  std::call_once(m_templatesOnce, [this] {
    // Both registration pages render "identity_register"; its copy "server_register" is loaded (so
    // a damaged copy shows at once) but not rendered.
    const std::pair<const char*, const char*> files[] = {{"verify", "verify.html"},
                                                         {"identity_register", "register-identity.html"},
                                                         {"server_register", "register-server.html"}};
    for (const auto& [name, file] : files) {
      support::Result<std::string> text = ReadFile(file);
      if (!text) {
        m_templatesResult = std::unexpected(std::move(text).error().Wrap(std::string("failed to load ") + file + ": "));
        return;
      }
      kainjow::mustache::mustache parsed(*text);
      if (!parsed.is_valid()) {
        m_templatesResult = support::Fail(std::string("template ") + name + ": " + parsed.error_message());
        return;
      }
      m_templates[name] = std::move(*text);
    }
    m_templatesResult = {};
  });
  return m_templatesResult;
}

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
  std::string html = replaceAll(std::move(*page), "{{TOKEN}}", token);
  html = replaceAll(std::move(html), "{{TOKEN_STATE}}", valid ? "valid" : presented ? "refused" : "none");
  html = replaceAll(std::move(html), "{{VERSION}}", kVersion);
  html = replaceAll(std::move(html), "{{ALLOWED_CHARS}}", kAllowedChars);
  html = replaceAll(std::move(html), "{{TIMEZONES}}", kTimezones);
  Response r;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  m_auditLogger.LogAPIEvent("/", "GET", ClientAddress(request), 200);
  return r;
}

Response Server::handleStatic(const Request& request) {
  std::string_view name = std::string_view(request.path).substr(std::string_view("/static/").size());
  // A ".." segment could leave the page directory in development mode: refused in every mode.
  if (name.empty() || hasDotDotSegment(name)) return PlainTextReply(404, "404 page not found");
  support::Result<std::string> file = m_pages.ReadFile(name);
  if (!file) return PlainTextReply(404, "404 page not found");
  // The pages trim a master secret by the same list of blanks as the rest of the program: the
  // script gets it from here.
  if (name == "secret-text.js") *file = replaceAll(std::move(*file), "{{WHITE_SPACE}}", core::WhiteSpaceCodePointList());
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
  const std::string saveError = m_tokens->lastSaveError();
  if (saveError.empty()) {
    return JSONReply(200, support::JSONObjectWriter().String("status", "ok").String("version", kVersion).Finish());
  }
  return JSONReply(200, support::JSONObjectWriter()
                            .String("status", "degraded")
                            .String("version", kVersion)
                            .String("last_save_error", "Could not save the token file: " + saveError)
                            .Finish());
}

support::Result<std::string> Pages::Render(std::string_view name, const kainjow::mustache::data& data) const {
  auto it = m_templates.find(name);
  if (it == m_templates.end()) return support::Fail("template " + std::string(name) + " is not loaded");
  kainjow::mustache::mustache page(it->second);
  std::string html = page.render(data);
  if (!page.is_valid()) return support::Fail(page.error_message());
  return html;
}

}  // namespace orv42::web
