// The start-up text of the web service: the listen address choice, the overview with the access
// URLs, the diagnostic lines, and Start itself.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "internal/orv42/crypto/argon2_arena.h"
#include "internal/orv42/terminal/terminal.h"
#include "internal/orv42/web/frame/callback_key.h"
#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/http_server.h"
#include "internal/orv42/web/transport/tls.h"
#include "internal/orv42/web/frame/metrics_route.h"
#include "internal/orv42/web/frame/server.h"
#include "internal/orv42/web/frame/shared_stores.h"

namespace orv42::web {

namespace {

void out(std::string_view text) { terminal::WriteRaw(text); }

// Go-style %q: the text in double quotes with escapes.
std::string quoted(std::string_view text) {
  std::string q = "\"";
  // The bytes are taken as unsigned so that the control-character test below holds for text beyond
  // ASCII: as a signed char, the byte 0xE2 would be negative, pass c < 0x20 and be escaped. As it
  // is, bytes from 0x80 up are copied unchanged and UTF-8 text stays readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      case '\r': q += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // An escape takes four characters and the terminating zero, for instance \x1b for the
          // escape character, so eight bytes are enough.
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

}  // namespace

// A fixed text that Start prints after router() has run. It is not derived from the registered
// routes, so a route that is added or renamed must be changed here by hand. The view points at a
// string literal and stays valid for the whole run.
std::string_view RegisteredRoutesListing() {
  return "\n📋 Registered API endpoints:\n"
      "   PROOF-BASED (ZERO-KNOWLEDGE):\n"
      "   POST /api/generate-with-proof              - Generate wallet mnemonic from proof\n"
      "   POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic from proof (stores in session)\n"
      "   POST /api/identity/from-mnemonic           - Get identity from session + index\n"
      "\n"
      "   LEGACY (DIRECT SECRET - DEPRECATED):\n"
      "   POST /api/get-base-mnemonic                - Get base identity mnemonic (direct)\n"
      "   POST /api/server/generate                  - Generate wallet mnemonic (direct)\n"
      "\n";
}

// The longer list inside displayServerInfo's overview, also written by hand. A route named in both
// listings has to be kept the same in both.
std::string_view ManagementRoutesListing() {
  return "      • POST /api/generate-with-proof              - Generate wallet mnemonic (ZERO-KNOWLEDGE)\n"
      "      • POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic (stored in session)\n"
      "      • POST /api/identity/from-mnemonic           - Get identity from session + index\n"
      "      • POST /api/auth/init                        - Initiate browser auth\n"
      "      • GET  /api/auth/status                      - Check auth status\n"
      "      • GET  /api/auth/result                      - Get auth result\n"
      "      • POST /api/auth/approve                     - Approve auth (browser)\n"
      "      • POST /api/identity/approval-key            - Enroll an identity's approval key (token)\n"
      "      • POST /api/identity/approval-key/revoke     - Revoke an approval key (token)\n"
      "      • POST /api/server/setup                     - Server setup\n"
      "      • GET  /api/server/token                     - Get bootstrap token\n"
      "      • POST /api/server/bootstrap                 - Bootstrap server\n"
      "      • POST /api/server/heartbeat                 - Server heartbeat\n"
      "      • POST /api/server/remove                    - Remove a server registration (token)\n"
      "      • GET  /register-server                      - Server registration page\n"
      "\n";
}

std::string getListenAddress(ServerConfig config) {
  if (config.Port == 0) {
    out("⚠️  Port was 0, using default port " + std::to_string(kDefaultPort) + "\n");
    config.Port = kDefaultPort;
  }
  // A custom address is taken as it stands, with its own port, and Port plays no part in it. A
  // malformed one is noticed only when the address is split for listening.
  if (!config.CustomAddr.empty()) {
    out("🔍 Using custom address: " + config.CustomAddr + "\n");
    return config.CustomAddr;
  }
  std::string addr;
  if (config.Mode == "external") {
    addr = "0.0.0.0:" + std::to_string(config.Port);
    out("🔍 External mode, using: " + addr + "\n");
  } else if (config.TrustProxy) {
    // Behind a proxy the service binds loopback only, so the proxy has to run on the same host or
    // a custom address must be given.
    addr = "127.0.0.1:" + std::to_string(config.Port);
    out("🔍 Trust proxy mode, using: " + addr + "\n");
  } else {
    addr = config.Host + ":" + std::to_string(config.Port);
    out("🔍 Internal mode, using: " + addr + "\n");
  }
  return addr;
}

namespace {

// Whether the service listens beyond loopback, and the port it listens on.
struct ListenFacts {
  bool exposed = false;
  int port = kDefaultPort;
};

ListenFacts listenFacts(const std::string& listenAddr, int configuredPort) {
  ListenFacts facts;
  facts.exposed = listenAddr.find("0.0.0.0") != std::string::npos || listenAddr.find("127.0.0.1") == std::string::npos;
  facts.port = configuredPort;
  std::string host, portText;
  if (SplitHostPort(listenAddr, host, portText) && !portText.empty() &&
      portText.find_first_not_of("0123456789") == std::string::npos && portText.size() < 9) {
    facts.port = std::stoi(portText);
  }
  if (facts.port == 0) facts.port = kDefaultPort;
  return facts;
}

}  // namespace

// Builds the links for both the start-up overview and printAccessURLs, so the two cannot differ.
// Each link carries the current access token, so the text must be handled like the token itself.
// scheme() has to end in "://", because the host is appended to it directly.
std::string Server::accessURLsText() const {
  const ListenFacts facts = listenFacts(m_listenAddr, m_config.Port);
  const std::string token = m_guard.token();
  const std::string p = std::to_string(facts.port);
  const std::string s(scheme());
  std::string text = "   🔗 Access URLs (with token):\n";
  if (facts.exposed) {
    for (const std::string& ip : getLocalIPs()) {
      // The loopback addresses are left out here because the lines after the loop add them in
      // every case.
      if (ip != "127.0.0.1" && ip != "::1") text += "      • " + s + ip + ":" + p + "/?token=" + token + "\n";
    }
  }
  text += "      • " + s + "127.0.0.1:" + p + "/?token=" + token + "\n";
  text += "      • " + s + "localhost:" + p + "/?token=" + token + "\n";
  if (!m_externalURL.empty()) text += "      • " + m_externalURL + "/?token=" + token + "\n";
  return text;
}

void Server::printAccessURLs() const { out(accessURLsText()); }

void Server::displayServerInfo() {
  const bool exposed = listenFacts(m_listenAddr, m_config.Port).exposed;
  const std::string rule = [] {
    // The rule is built by appending, since this character takes several bytes in UTF-8 and the
    // fill constructor of std::string repeats a single char only.
    std::string r;
    for (int i = 0; i < 60; ++i) r += "─";
    return r;
  }();
  std::string text = "\n";
  text += terminal::Paint("🌐 WEB GUI STARTED\n", terminal::ColorCyan);
  text += rule + "\n";
  text += "   📍 Listening on: " + m_listenAddr + "\n";
  if (m_tls) text += "   🔒 HTTPS only (TLS 1.2 and 1.3): certificate " + m_tls->certFile() + "\n";
  if (m_pages.devMode()) {
    text += terminal::Paint("   🛠️  DEVELOPMENT MODE - serving frontend from disk\n", terminal::ColorYellow);
  }
  text += accessURLsText();
  text += "\n";
  text += terminal::Paint("   🔧 Server Management APIs:\n", terminal::ColorGreen);
  text += ManagementRoutesListing();
  // With TrustProxy set the warning is left out, even when a custom address makes the service
  // reachable from outside.
  if (exposed && !m_config.TrustProxy) {
    text += "\n";
    text += terminal::Paint("    ⚠️ SECURITY WARNING: External access enabled!\n", terminal::ColorRed);
    text += "      • Use firewall rules to restrict access\n";
    text += m_tls ? "\n" : "      • Consider using HTTPS in production\n\n";
  }
  text += rule + "\n\n   📋 Copy the URL above and open in your browser\n      Press Ctrl+C to exit the server\n\n";
  out(text);
}

// Derives the limits for outgoing callbacks from the configuration and the final listen address,
// then installs the policy and the signing key. Start calls it after filling in an empty
// m_listenAddr, because policy.own is computed from it. An error before SetCallbackPolicy leaves
// nothing installed.
support::Status Server::prepareCallbacks() {
  CallbackPolicy policy;
  TRY_ASSIGN(policy.allow, AddressBlock::ParseList(m_config.CallbackAllow));
  // Callbacks never come back to this service's own listening address.
  if (std::string host, port; SplitHostPort(m_listenAddr, host, port) && !port.empty() && port.size() <= 5 &&
                                       port.find_first_not_of("0123456789") == std::string::npos) {
    boost::system::error_code ec;
    // An empty host, as in ":9990", means all IPv4 interfaces, so it becomes 0.0.0.0. A host name
    // other than localhost does not parse as an address; ec is then set and no entry is added for
    // it.
    boost::asio::ip::address address =
        host.empty() ? boost::asio::ip::address(boost::asio::ip::address_v4::any()) : boost::asio::ip::make_address(host, ec);
    if (host == "localhost") address = boost::asio::ip::address_v4::loopback(), ec = {};
    const auto number = static_cast<std::uint16_t>(std::stoul(port));
    if (!ec) policy.own.emplace_back(address, number);
    if (host == "localhost") policy.own.emplace_back(boost::asio::ip::address_v6::loopback(), number);
  }
  for (const std::string& ip : getLocalIPs()) {
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(ip, ec);
    if (!ec) policy.local.push_back(address);
  }
  policy.caFile = m_config.CallbackCA;
  // Checked at start, so that an unreadable file stops the service with the option's name in the
  // message instead of showing up at the first callback.
  if (!policy.caFile.empty() && ::access(policy.caFile.c_str(), R_OK) != 0) {
    return support::Fail("--callback-ca " + policy.caFile + ": cannot read the file");
  }
  SetCallbackPolicy(std::move(policy));
  support::Result<SigningKey> key = LoadOrMakeCallbackKey(m_pool);
  if (!key) return std::unexpected(key.error().Wrap("callback key: "));
  // Only the public half is printed; receivers can use it to check signatures.
  out("🔏 Callback signing key (public): " + key->PublicText() + "\n");
  SetCallbackSigningKey(std::make_shared<const SigningKey>(std::move(*key)));
  return {};
}

// The order matters: the stores' news, the callback policy and key, and the routes must be ready
// before a port is opened. Each TRY returns its error at once, so a failure in the first two steps
// ends the start before anything listens. On success the call blocks in http.Run().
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
  // A replica serves polls only once it hears the set-ups' news from the other replicas.
  TRY(m_stores->Listen());
  TRY(prepareCallbacks());
  router();  // registers the routes before serving
  out(RegisteredRoutesListing());
  displayServerInfo();

  HttpServerOptions options;
  // Connections are capped below the descriptor limit, with room left for files and the listener.
  const std::size_t descriptors = RaiseDescriptorLimit();
  // With 1024 descriptors at most 768 connections are allowed. At 512 or fewer half of them are,
  // so that a small limit is not used up or driven below zero by the subtraction; both formulas
  // give 256 at 512.
  options.maxConnections = std::min(m_config.MaxConnections, descriptors > 512 ? descriptors - 256 : descriptors / 2);
  options.trustProxy = m_config.TrustProxy;
  options.trusted = [this](const Request& request) { return m_guard.hasValidToken(request); };
  options.strangerBodyBudget = m_config.StrangerBodyBudget;
  options.tls = m_tls;
  // hardware_concurrency may return 0 when the number is unknown. At least one thread is needed,
  // since with none Run would return immediately.
  options.ioThreads = m_config.IoThreads != 0 ? m_config.IoThreads : std::max(1u, std::thread::hardware_concurrency());
  HttpServer http(m_io, [this](const Request& request, Responder respond) { Serve(request, std::move(respond)); },
                  options);
  out("🚀 Starting HTTP server on " + m_listenAddr + "\n");
  m_auditLogger.LogSystemEvent("WEB_SERVER_START", "ORV-42 web server starting",
                               "addr=" + m_listenAddr + ", mode=" + m_config.Mode + ", external=" + m_externalURL);
  // Listening comes before Run because it queues the first accept; a loop without any work would
  // end at once.
  TRY(http.Listen(m_listenAddr));
  // The metrics alone on an address of their own (a scraper's private network), without the token.
  std::unique_ptr<HttpServer> metricsHttp;
  if (!m_config.MetricsListen.empty()) {
    HttpServerOptions metricsOptions;
    metricsOptions.maxConnections = 64;
    metricsOptions.ioThreads = 1;  // on the service's own loop, which the server above runs
    // The pointer is declared outside this block because the metrics server must live until
    // http.Run() returns. Its own Run is not called.
    metricsHttp = std::make_unique<HttpServer>(
        m_io, [](const Request& request, Responder respond) { respond(ServeMetricsOnly(request)); }, metricsOptions);
    TRY(metricsHttp->Listen(m_config.MetricsListen));
    out("📈 Metrics on http://" + m_config.MetricsListen + "/metrics (no token)\n");
  }
  // The Argon2id arenas are faulted in beside the first requests rather than during the first
  // derivation; a run that arrives meanwhile waits for its arena like any other.
  std::thread([] { crypto::GlobalArenaPool().Prefault(); }).detach();
  http.Run();
  return {};
}

}  // namespace orv42::web
