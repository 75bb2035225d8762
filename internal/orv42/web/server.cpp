// The web service façade: the one executor, the token guard, the worker pool and the areas wired
// into one route table; the base URL for links the service hands out.
#include "internal/orv42/web/server.h"

#include "internal/orv42/crypto/argon2_arena.h"
#include "internal/orv42/network/interfaces.h"
#include "internal/orv42/web/area.h"
#include "internal/orv42/web/generation.h"
#include "internal/orv42/web/identity_files.h"
#include "internal/orv42/web/identity_registration.h"
#include "internal/orv42/web/login_approval.h"
#include "internal/orv42/web/server_setup.h"
#include "internal/orv42/web/verification.h"
#include "internal/orv42/web/http_server.h"

#include <cctype>

namespace orv42::web {

Server::Server(FileSet frontend, bool devMode, const audit::Logger& auditLogger, ServerOptions options)
    : m_frontend(std::move(frontend)), m_devMode(devMode), m_auditLogger(auditLogger), m_guard(auditLogger) {
  if (options.clock == nullptr) {
    m_ownClock = std::make_unique<AsioClock>(m_io.get_executor());
    m_clock = m_ownClock.get();
  } else {
    m_clock = options.clock;
  }
  const WorkQueue::Size size = options.work.value_or(WorkQueue::ForAdmittedRuns(crypto::AdmittedArgon2Runs()));
  m_work = std::make_unique<WorkQueue>(size.threads, size.capacity);
  m_generation = std::make_unique<GenerationArea>(*this, *m_clock, options.sessionLifetime);
  m_loginApproval = std::make_unique<LoginApprovalArea>(*this, *m_clock, options.authLifetime);
  m_serverSetup = std::make_unique<ServerSetupArea>(*this, *m_clock, options.tokens ? *options.tokens : GlobalTokenStore(),
                                                    options.setupLifetime, options.pollWait);
  m_identityRegistration =
      std::make_unique<IdentityRegistrationArea>(*this, *m_serverSetup, m_loginApproval->pendingAuths());
  m_areas.push_back(std::make_unique<VerificationArea>(*this, m_loginApproval->pendingAuths()));
  m_areas.push_back(std::make_unique<IdentityFilesArea>(*this));
}

Server::~Server() {
  // Stop everything that could still call into an area before the areas go.
  m_io.stop();
  m_work->Stop();
}

BaseMnemonicSessions& Server::baseMnemonicSessions() { return m_generation->sessions(); }

const Router& Server::router() {
  std::call_once(m_routerOnce, [this] {
    m_router = std::make_unique<Router>();
    registerRoutes(*m_router);
  });
  return *m_router;
}

Response Server::Serve(const Request& request) {
  return ServeAndWait([this](const Request& r, Responder respond) { Serve(r, std::move(respond)); }, request);
}

void Server::Serve(const Request& request, Responder respond) {
  // A page on another site could reach us through a name it controls (DNS rebinding) and read our
  // answers: requests that do not name this service are refused before any handler runs.
  if (!hostAllowed(request)) return respond(PlainTextReply(421, "Misdirected Request"));
  router().Serve(request, std::move(respond));
}

namespace {

// The host part of a Host value or URL authority, lower-cased, without port and trailing dot.
std::string hostPart(std::string_view host) {
  std::string out;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    out = std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  } else {
    std::size_t colon = host.find(':');
    out = std::string(host.substr(0, colon));
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

}  // namespace

bool Server::hostAllowed(const Request& request) {
  std::call_once(m_hostsOnce, [this] {
    m_checkHost = m_config.Mode != "external" || !m_externalURL.empty();
    m_ownHosts = {"localhost", "127.0.0.1", "[::1]"};
    std::string listenHost, listenPort;
    if (SplitHostPort(m_listenAddr, listenHost, listenPort) && !listenHost.empty()) {
      const bool v6 = listenHost.find(':') != std::string::npos;
      m_ownHosts.push_back(hostPart(v6 ? "[" + listenHost + "]" : listenHost));
    }
    if (!m_externalURL.empty()) {
      std::string_view url = m_externalURL;
      if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
      m_ownHosts.push_back(hostPart(url.substr(0, url.find_first_of("/?#"))));
    }
    // Listening beyond loopback, the machine's own addresses are its names too.
    const bool loopbackOnly = listenHost == "127.0.0.1" || listenHost == "localhost" || listenHost == "::1";
    if (!loopbackOnly) {
      for (const std::string& ip : getLocalIPs()) m_ownHosts.push_back(ip);
    }
  });
  if (!m_checkHost) return true;
  const std::string host = request.Header("Host");
  if (host.empty()) return true;  // HTTP/1.0 without Host: no browser sends such a request
  const std::string name = hostPart(host);
  for (const std::string& own : m_ownHosts) {
    if (name == own) return true;
  }
  return false;
}

void Server::registerRoutes(Router& router) {
  RouteTable routes(router, m_guard, *m_work);
  const Placement pages = m_devMode ? Placement::Pool : Placement::IO;  // development mode reads from disk
  routes.Add({.pattern = "/", .placement = pages}, [this](const Request& r) { return handleIndex(r); });
  m_generation->RegisterRoutes(routes);
  m_loginApproval->RegisterRoutes(routes);
  m_serverSetup->RegisterRoutes(routes);
  m_identityRegistration->RegisterRoutes(routes);
  for (const auto& area : m_areas) area->RegisterRoutes(routes);
  routes.Add({.pattern = "/health"}, [this](const Request& r) { return handleHealth(r); });
  routes.Add({.pattern = "/static/", .placement = pages}, [this](const Request& r) { return handleStatic(r); });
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
  // The port the service really listens on: --listen may name another than the configured one, and
  // a link to the configured port would lead nowhere.
  std::string port = std::to_string(m_config.Port);
  if (std::string listenHost, listenPort; SplitHostPort(m_listenAddr, listenHost, listenPort) && !listenPort.empty()) {
    port = listenPort;
  }
  if (m_config.Mode == "external") {
    for (const std::string& ip : getLocalIPs()) {
      if (ip != "127.0.0.1" && ip != "::1") return "http://" + ip + ":" + port;
    }
  }
  return "http://127.0.0.1:" + port;
}

std::vector<std::string> Server::getLocalIPs() {
  support::Result<std::vector<std::string>> ips = network::LocalIPv4Addresses();
  if (!ips) return {"127.0.0.1"};
  return std::move(*ips);
}

}  // namespace orv42::web
