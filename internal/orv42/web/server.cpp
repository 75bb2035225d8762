// The web service: configuration, route table, token guard, reply helpers, console page, static
// files, templates, health check and the start-up overview. Every handler is a method of Server.
#include "internal/orv42/web/server.h"


#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>

#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/network/interfaces.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/terminal/terminal.h"
#include "internal/orv42/web/http_server.h"

namespace orv42::web {

namespace {

constexpr std::string_view kDevFrontendDir = "cmd/orv42/frontend/";

void out(std::string_view text) { terminal::WriteRaw(text); }

// Go-style %q: the text in double quotes with escapes.
std::string quoted(std::string_view text) {
  std::string q = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      case '\r': q += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          q += buf;
        } else {
          q.push_back(static_cast<char>(c));
        }
    }
  }
  return q + "\"";
}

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

std::string getListenAddress(ServerConfig config) {
  if (config.Port == 0) {
    out("⚠️  Port was 0, using default port " + std::to_string(kDefaultPort) + "\n");
    config.Port = kDefaultPort;
  }
  if (!config.CustomAddr.empty()) {
    out("🔍 Using custom address: " + config.CustomAddr + "\n");
    return config.CustomAddr;
  }
  std::string addr;
  if (config.Mode == "external") {
    addr = "0.0.0.0:" + std::to_string(config.Port);
    out("🔍 External mode, using: " + addr + "\n");
  } else if (config.TrustProxy) {
    addr = "127.0.0.1:" + std::to_string(config.Port);
    out("🔍 Trust proxy mode, using: " + addr + "\n");
  } else {
    addr = config.Host + ":" + std::to_string(config.Port);
    out("🔍 Internal mode, using: " + addr + "\n");
  }
  return addr;
}

Server::Server(FileSet frontend, bool devMode, const audit::Logger& auditLogger,
               std::chrono::milliseconds sessionLifetime)
    : m_frontend(std::move(frontend)),
      m_devMode(devMode),
      m_auditLogger(auditLogger),
      m_timersWork(boost::asio::make_work_guard(m_timers)),
      m_timerThread([this] { m_timers.run(); }),
      m_sessions(std::make_unique<BaseMnemonicSessions>(m_timers, sessionLifetime)) {}

Server::~Server() {
  m_timersWork.reset();
  m_timers.stop();
  if (m_timerThread.joinable()) m_timerThread.join();
}

const Router& Server::router() {
  std::call_once(m_routerOnce, [this] {
    m_router = std::make_unique<Router>();
    registerRoutes(*m_router);
  });
  return *m_router;
}

void Server::registerRoutes(Router& r) {
  auto bind = [this](Response (Server::*method)(const Request&)) -> Handler {
    return [this, method](const Request& req) { return (this->*method)(req); };
  };
  r.Handle("/", bind(&Server::handleIndex));
  r.Handle("/api/get-base-mnemonic", requireToken(bind(&Server::handleGetBaseMnemonic)));
  r.Handle("/api/server/generate", requireToken(bind(&Server::handleServerGenerate)));
  r.Handle("/api/generate-with-proof", requireToken(bind(&Server::handleGenerateWithProof)));
  r.Handle("/api/get-base-mnemonic-with-proof", requireToken(bind(&Server::handleGetBaseMnemonicWithProof)));
  r.Handle("/api/identity/from-mnemonic", requireToken(bind(&Server::handleIdentityFromMnemonic)));
  r.Handle("/api/generate", requireToken(bind(&Server::handleGenerate)));
  r.Handle("/api/identity", requireToken(bind(&Server::handleIdentity)));
  r.Handle("/api/identity/mnemonic", requireToken(bind(&Server::handleIdentityMnemonic)));
  // Registration, server set-up, login approval, verification and identity files join here as
  // they are built.
  r.Handle("/api/server/approve", bind(&Server::handleServerApprove));
  r.Handle("/health", bind(&Server::handleHealth));
  r.Handle("/static/", bind(&Server::handleStatic));
}

bool Server::hasValidToken(const Request& request) const {
  std::string presented = request.Query("token");
  if (presented.empty()) presented = request.Header("X-Access-Token");
  if (presented.empty() || presented.size() != m_token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ m_token[i]);
  }
  return diff == 0;
}

Handler Server::requireToken(Handler handler) {
  return [this, handler = std::move(handler)](const Request& request) {
    if (hasValidToken(request)) return handler(request);
    Response refused = JSONErrorReply(401, "Unauthorized");
    m_auditLogger.LogAPIEvent(request.path, request.method, network::ExtractClientIP(request.remoteAddr), 401);
    return refused;
  };
}

Response Server::renderErrorPage(std::string_view message, int status) {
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

void Server::setRequestHost(std::string host) {
  std::lock_guard lock(m_requestHostLock);
  m_requestHost = std::move(host);
}

std::string Server::getBaseURL() {
  if (!m_externalURL.empty()) return m_externalURL;
  if (!m_baseURL.empty()) return m_baseURL;
  std::string host;
  {
    std::lock_guard lock(m_requestHostLock);
    host = m_requestHost;
  }
  if (!host.empty()) {
    if (host.starts_with("http://") || host.starts_with("https://")) return host;
    return "http://" + host;
  }
  if (m_config.Mode == "external") {
    for (const std::string& ip : getLocalIPs()) {
      if (ip != "127.0.0.1" && ip != "::1") return "http://" + ip + ":" + std::to_string(m_config.Port);
    }
  }
  return "http://127.0.0.1:" + std::to_string(m_config.Port);
}

std::vector<std::string> Server::getLocalIPs() {
  support::Result<std::vector<std::string>> ips = network::LocalIPv4Addresses();
  if (!ips) return {"127.0.0.1"};
  return std::move(*ips);
}

support::Result<std::string> Server::readFrontendFile(std::string_view name) const {
  if (m_devMode) {
    const std::string path = std::string(kDevFrontendDir) + std::string(name);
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

support::Status Server::loadTemplates() {
  std::call_once(m_templatesOnce, [this] {
    const std::pair<const char*, const char*> files[] = {
        {"verify", "verify.html"}, {"server_register", "register-server.html"}, {"identity_register", "register-identity.html"}};
    for (const auto& [name, file] : files) {
      support::Result<std::string> text = readFrontendFile(file);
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
  support::Result<std::string> page = readFrontendFile("orv.html");
  if (!page) return PlainTextReply(500, "Failed to load UI: " + page.error().message());
  std::string html = replaceAll(std::move(*page), "{{TOKEN}}", m_token);
  html = replaceAll(std::move(html), "{{VERSION}}", kVersion);
  html = replaceAll(std::move(html), "{{ALLOWED_CHARS}}", kAllowedChars);
  html = replaceAll(std::move(html), "{{TIMEZONES}}", kTimezones);
  Response r;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  m_auditLogger.LogAPIEvent("/", "GET", network::ExtractClientIP(request.remoteAddr), 200);
  return r;
}

Response Server::handleStatic(const Request& request) {
  std::string_view name = std::string_view(request.path).substr(std::string_view("/static/").size());
  // A ".." segment could leave the page directory in development mode: refused in every mode.
  if (name.empty() || hasDotDotSegment(name)) return PlainTextReply(404, "404 page not found");
  support::Result<std::string> file = readFrontendFile(name);
  if (!file) return PlainTextReply(404, "404 page not found");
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
  return JSONReply(200, support::JSONObjectWriter().String("status", "ok").String("version", kVersion).Finish());
}

Response Server::handleServerApprove(const Request&) {
  return JSONErrorReply(400, "Use /api/identity/register for server registration");
}

void Server::logSuccess(const Request& request) {
  m_auditLogger.LogAPIEvent(request.path, "POST", network::ExtractClientIP(request.remoteAddr), 200);
}

void Server::displayServerInfo() {
  const bool exposed = m_listenAddr.find("0.0.0.0") != std::string::npos ||
                       m_listenAddr.find("127.0.0.1") == std::string::npos;
  int port = m_config.Port;
  std::string host, portText;
  if (SplitHostPort(m_listenAddr, host, portText) && !portText.empty() &&
      portText.find_first_not_of("0123456789") == std::string::npos && portText.size() < 9) {
    port = std::stoi(portText);
  }
  if (port == 0) port = kDefaultPort;
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 60; ++i) r += "─";
    return r;
  }();
  std::string text = "\n";
  text.append(terminal::ColorCyan).append("🌐 WEB GUI STARTED\n").append(terminal::ColorReset);
  text += rule + "\n";
  text += "   📍 Listening on: " + m_listenAddr + "\n";
  if (m_devMode) {
    text.append(terminal::ColorYellow).append("   🛠️  DEVELOPMENT MODE - serving frontend from disk\n").append(terminal::ColorReset);
  }
  text += "   🔗 Access URLs (with token):\n";
  const std::string p = std::to_string(port);
  if (exposed) {
    for (const std::string& ip : getLocalIPs()) {
      if (ip != "127.0.0.1" && ip != "::1") text += "      • http://" + ip + ":" + p + "/?token=" + m_token + "\n";
    }
  }
  text += "      • http://127.0.0.1:" + p + "/?token=" + m_token + "\n";
  text += "      • http://localhost:" + p + "/?token=" + m_token + "\n";
  if (!m_externalURL.empty()) text += "      • " + m_externalURL + "/?token=" + m_token + "\n";
  text += "\n";
  text.append(terminal::ColorGreen).append("   🔧 Server Management APIs:\n").append(terminal::ColorReset);
  text +=
      "      • POST /api/generate-with-proof              - Generate wallet mnemonic (ZERO-KNOWLEDGE)\n"
      "      • POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic (stored in session)\n"
      "      • POST /api/identity/from-mnemonic           - Get identity from session + index\n"
      "      • POST /api/auth/init                        - Initiate browser auth\n"
      "      • GET  /api/auth/status                      - Check auth status\n"
      "      • GET  /api/auth/result                      - Get auth result\n"
      "      • POST /api/auth/approve                     - Approve auth (browser)\n"
      "      • POST /api/server/setup                     - Server setup\n"
      "      • GET  /api/server/token                     - Get bootstrap token\n"
      "      • POST /api/server/bootstrap                 - Bootstrap server\n"
      "      • POST /api/server/heartbeat                 - Server heartbeat\n"
      "      • GET  /register-server                      - Server registration page\n"
      "\n";
  if (exposed && !m_config.TrustProxy) {
    text += "\n";
    text.append(terminal::ColorRed).append("    ⚠️ SECURITY WARNING: External access enabled!\n").append(terminal::ColorReset);
    text += "      • Use firewall rules to restrict access\n      • Consider using HTTPS in production\n\n";
  }
  text += rule + "\n\n   📋 Copy the URL above and open in your browser\n      Press Ctrl+C to exit the server\n\n";
  out(text);
}

support::Status Server::Start() {
  out("🔍 DEBUG - listenAddr before server start: " + quoted(m_listenAddr) + "\n");
  out("🔍 DEBUG - config.Port: " + std::to_string(m_config.Port) + "\n");
  out("🔍 DEBUG - config.Mode: " + m_config.Mode + "\n");
  out("🔍 DEBUG - config.CustomAddr: " + quoted(m_config.CustomAddr) + "\n");
  out("🔍 DEBUG - externalURL: " + quoted(m_externalURL) + "\n");
  if (m_listenAddr.empty()) {
    out("⚠️  WARNING: listenAddr is empty, forcing to 0.0.0.0:9990\n");
    m_listenAddr = "0.0.0.0:9990";
  }
  const Router& routes = router();
  out("\n📋 Registered API endpoints:\n"
      "   PROOF-BASED (ZERO-KNOWLEDGE):\n"
      "   POST /api/generate-with-proof              - Generate wallet mnemonic from proof\n"
      "   POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic from proof (stores in session)\n"
      "   POST /api/identity/from-mnemonic           - Get identity from session + index\n"
      "\n"
      "   LEGACY (DIRECT SECRET - DEPRECATED):\n"
      "   POST /api/get-base-mnemonic                - Get base identity mnemonic (direct)\n"
      "   POST /api/server/generate                  - Generate wallet mnemonic (direct)\n"
      "\n");
  displayServerInfo();
  HttpServerOptions options;
  // The health check and the compiled-in page files never block; development mode reads files
  // from disk, so it keeps them on the worker pool.
  options.runInline = [devMode = m_devMode](const Request& r) {
    return r.path == "/health" || (!devMode && r.path.starts_with("/static/"));
  };
  HttpServer http([&routes](const Request& request) { return routes.Serve(request); }, options);
  out("🚀 Starting HTTP server on " + m_listenAddr + "\n");
  m_auditLogger.LogSystemEvent("WEB_SERVER_START", "ORV-42 web server starting",
                               "addr=" + m_listenAddr + ", mode=" + m_config.Mode + ", external=" + m_externalURL);
  TRY(http.Listen(m_listenAddr));
  http.Run();
  return {};
}

}  // namespace orv42::web
