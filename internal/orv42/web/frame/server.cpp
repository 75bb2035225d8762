// The web service façade: the one executor, the token guard, the worker pool and the areas wired
// into one route table; the base URL for links the service hands out.
#include "internal/orv42/web/frame/server.h"

#include "internal/orv42/crypto/argon2_arena.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/network/interfaces.h"
#include "internal/orv42/web/areas/approval_keys/approval_keys.h"
#include "internal/orv42/web/areas/generation/generation.h"
#include "internal/orv42/web/areas/identity_files/identity_files.h"
#include "internal/orv42/web/areas/identity_registration/identity_registration.h"
#include "internal/orv42/web/areas/login_approval/login_approval.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/areas/login_approval/verification.h"
#include "internal/orv42/web/areas/server_setup/server_setup.h"
#include "internal/orv42/web/areas/server_setup/setup_store.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/metrics_route.h"
#include "internal/orv42/web/frame/shared_stores.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/http_server.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cctype>

namespace orv42::web {

Server::Server(FileSet frontend, bool devMode, const audit::Logger& auditLogger, ServerOptions options)
    : m_pages(std::move(frontend), devMode), m_auditLogger(auditLogger), m_guard(auditLogger) {
  if (options.clock == nullptr) {
    m_ownClock = std::make_unique<AsioClock>(m_io.get_executor());
    m_clock = m_ownClock.get();
  } else {
    m_clock = options.clock;
  }
  const WorkQueue::Size size = options.work.value_or(WorkQueue::ForAdmittedRuns(crypto::GlobalArenaPool().arenas()));
  m_work = std::make_unique<WorkQueue>(size.threads, size.capacity);
  m_fileWork = std::make_unique<WorkQueue>(WorkQueue::kFileSaves.threads, WorkQueue::kFileSaves.capacity);
  m_stores = Stores::Make(options, *m_clock);
  m_pool = options.store;
  if (m_stores->shared()) {
    m_storeWork = std::make_unique<WorkQueue>(WorkQueue::kStoreCalls.threads, WorkQueue::kStoreCalls.capacity);
  }
  Stores& stores = *m_stores;
  m_generation = std::make_unique<GenerationArea>(context(), stores.sessions());
  m_loginApproval =
      std::make_unique<LoginApprovalArea>(context(), stores.auths(), stores.approvalKeys(), stores.tokens());
  m_serverSetup = std::make_unique<ServerSetupArea>(context(), stores.setups(), stores.tokens(), stores.registry(),
                                                    options.pollWait);
  m_identityRegistration = std::make_unique<IdentityRegistrationArea>(context(), stores.setups(), stores.tokens(),
                                                                      stores.auths(), stores.registry());
  m_areas.push_back(std::make_unique<VerificationArea>(context(), stores.auths(), stores.approvalKeys()));
  m_areas.push_back(std::make_unique<ApprovalKeysArea>(context(), stores.approvalKeys()));
  m_areas.push_back(std::make_unique<IdentityFilesArea>(context(), stores.documents()));
  watchMetrics(options.store);
}

void Server::watchMetrics(store::RedisPool* pool) {
  m_work->SetMetrics(metrics::ForQueue(metrics::Queue::MemoryHard));
  m_fileWork->SetMetrics(metrics::ForQueue(metrics::Queue::Files));
  if (m_storeWork) m_storeWork->SetMetrics(metrics::ForQueue(metrics::Queue::Store));
  // What this process holds in its own memory is read at each scrape; a shared store's pending
  // logins and set-ups are the whole cluster's, so a replica claims no count of them.
  m_scrape = std::make_unique<metrics::ScrapeHook>([this, pool] {
    if (const auto* own = dynamic_cast<const PendingAuths*>(&m_stores->auths())) {
      metrics::SetPendingLogins(static_cast<std::int64_t>(own->size()));
    }
    if (auto* own = dynamic_cast<LocalSetups*>(&m_stores->setups())) {
      metrics::SetPendingSetups(static_cast<std::int64_t>(own->pending().size()));
    }
    if (pool != nullptr) metrics::SetStoreUp(pool->Available());
  });
}

AreaContext Server::context() {
  return AreaContext{.audit = m_auditLogger,
                     .guard = m_guard,
                     .config = m_config,
                     .clock = *m_clock,
                     .io = m_io,
                     .work = *m_work,
                     .files = *m_fileWork,
                     .store = m_storeWork.get(),
                     .baseURL = [this](const Request& request) { return getBaseURL(request); },
                     .pages = m_pages};
}

Server::~Server() {
  m_scrape.reset();
  // Stop everything that could still call into an area before the areas go.
  m_io.stop();
  m_work->Stop();
  m_fileWork->Stop();
  if (m_storeWork) m_storeWork->Stop();
}

BaseMnemonicSessions& Server::baseMnemonicSessions() { return *m_stores->ownSessions(); }

bool Server::sharedStore() const { return m_stores->shared(); }

const Router& Server::router() {
  std::call_once(m_routerOnce, [this] {
    m_router = std::make_unique<Router>();
    registerRoutes(*m_router);
  });
  return *m_router;
}

const std::vector<RouteRule>& Server::routeRules() {
  router();
  return m_rules;
}

Response Server::Serve(const Request& request) {
  return ServeAndWait([this](const Request& r, Responder respond) { Serve(r, std::move(respond)); }, request);
}

void Server::Serve(const Request& request, Responder respond) {
  // Links handed out are built from the Host value: one that is more than host[:port] (a user
  // part, a path) is refused before anything else. Requests refused before routing count under no
  // route's pattern.
  if (!validHostHeader(request.Header("Host"))) {
    respond.Measure(metrics::OtherRequests());
    metrics::Refused(metrics::Refusal::Host);
    return respond(PlainTextReply(400, "Bad Request: invalid Host header"));
  }
  // A page on another site could reach us through a name it controls (DNS rebinding) and read our
  // answers: requests that do not name this service are refused before any handler runs.
  if (!hostAllowed(request)) {
    respond.Measure(metrics::OtherRequests());
    metrics::Refused(metrics::Refusal::Host);
    return respond(PlainTextReply(421, "Misdirected Request"));
  }
  if (std::optional<Response> limited = rateLimited(request)) {
    respond.Measure(metrics::OtherRequests());
    return respond(std::move(*limited));
  }
  router().Serve(request, std::move(respond));
}

std::optional<Response> Server::rateLimited(const Request& request) {
  std::call_once(m_rateOnce, [this] {
    m_rateLimit = std::make_unique<ClientRateLimiter>(*m_clock, m_config.RequestsPerSecond, m_config.RequestBurst);
  });
  // Health checks and the pages' static files cost nothing worth limiting; the operator is not counted.
  if (!m_rateLimit->enabled() || request.path == "/health" || request.path.starts_with("/static/")) return std::nullopt;
  if (m_guard.hasValidToken(request) || PresentsBearerToken(m_guard, request)) return std::nullopt;
  // A login server's signed start is counted against that server's own quota, not the address's
  // rate: its route checks the signature and refuses (401) one that does not verify.
  if (request.path == "/api/auth/init" && IsSignedRequest(request)) return std::nullopt;
  const std::string client = ClientAddress(request);
  const long wait = m_rateLimit->Take(network::QuotaKey(client));
  if (wait == 0) return std::nullopt;
  metrics::Refused(metrics::Refusal::RateLimit);
  m_auditLogger.LogRefusal("RATE_LIMITED", "Too many requests from this address", client);
  Response r = JSONErrorReply(429, "Too many requests from this address - slow down");
  r.SetHeader("Retry-After", std::to_string(wait));
  return r;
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

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// reg-name or IPv4address of RFC 3986: unreserved, percent-encoded and sub-delims characters.
bool validRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    const bool subDelim = std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
    if (unreserved || subDelim) continue;
    if (c == '%' && i + 2 < name.size() && isHexDigit(name[i + 1]) && isHexDigit(name[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return !name.empty();
}

}  // namespace

bool Server::validHostHeader(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 without Host
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    // An IPv6 address without a zone: a zone is text of the client's choosing.
    if (literal.empty() || literal.size() > 45 || literal.find('%') != std::string_view::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(literal), ec);
    if (ec) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
  } else {
    const std::size_t colon = host.find(':');
    if (!validRegName(host.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    port = host.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // A port the links could use: 1-65535.
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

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
  RouteTable routes(router, m_guard, *m_work, *m_fileWork, m_rules, m_storeWork.get());
  const Placement pages = m_pages.devMode() ? Placement::Files : Placement::Inline;  // development mode reads from disk
  routes.Add({.pattern = "/", .placement = pages, .storeFree = true},
             [this](const Request& r) { return handleIndex(r); });
  m_generation->RegisterRoutes(routes);
  m_loginApproval->RegisterRoutes(routes);
  m_serverSetup->RegisterRoutes(routes);
  m_identityRegistration->RegisterRoutes(routes);
  for (const auto& area : m_areas) area->RegisterRoutes(routes);
  routes.Add({.pattern = "/health", .storeFree = true}, [this](const Request& r) { return handleHealth(r); });
  // The public key that login servers check callbacks with: public, no token.
  routes.Add({.pattern = "/api/callback-key", .method = "GET", .storeFree = true}, [](const Request&) {
    std::shared_ptr<const SigningKey> key = CallbackSigningKey();
    if (!key) return JSONErrorReply(503, "Callback key unavailable");
    return sendAPIResponse(200, support::JSONObjectWriter()
                                    .String("public_key", key->PublicText())
                                    .String("scheme", "v1a")
                                    .Finish());
  });
  // The operator's numbers; a scraper sends the token as a bearer token.
  routes.Add({.pattern = "/metrics",
              .method = "GET",
              .credential = [this](const Request& r) { return PresentsBearerToken(m_guard, r); },
              .storeFree = true},
             [](const Request&) { return MetricsReply(); });
  routes.Add({.pattern = "/static/", .placement = pages, .storeFree = true},
             [this](const Request& r) { return handleStatic(r); });
}

std::string Server::getBaseURL(const Request& request) const {
  if (!m_externalURL.empty()) return m_externalURL;
  // This request's own Host (checked to be host[:port] before any handler ran).
  if (const std::string host = request.Header("Host"); !host.empty()) return std::string(scheme()) + host;
  if (!m_baseURL.empty()) return m_baseURL;
  // The port the service really listens on: --listen may name another than the configured one, and
  // a link to the configured port would lead nowhere.
  std::string port = std::to_string(m_config.Port);
  if (std::string listenHost, listenPort; SplitHostPort(m_listenAddr, listenHost, listenPort) && !listenPort.empty()) {
    port = listenPort;
  }
  if (m_config.Mode == "external") {
    for (const std::string& ip : getLocalIPs()) {
      if (ip != "127.0.0.1" && ip != "::1") return std::string(scheme()) + ip + ":" + port;
    }
  }
  return std::string(scheme()) + "127.0.0.1:" + port;
}

std::vector<std::string> Server::getLocalIPs() {
  support::Result<std::vector<std::string>> ips = network::LocalIPv4Addresses();
  if (!ips) return {"127.0.0.1"};
  return std::move(*ips);
}

}  // namespace orv42::web
