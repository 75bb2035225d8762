// The web service façade: owns the configuration, the one I/O executor, the token guard, the page
// set and the worker pool, and wires the areas (generation, identity registration, server set-up,
// login approval, verification pages, identity files) into one route table.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/generation/session_store.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/config.h"
#include "internal/orv42/web/frame/page_set.h"
#include "internal/orv42/web/frame/rate_limit.h"
#include "internal/orv42/web/frame/routes.h"
#include "internal/orv42/web/transport/clock.h"
#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/router.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::web {

class TokenStore;
class TlsContext;
class ApprovalKeyStore;
class Stores;

// How long things live and where time comes from; tests shorten or drive them.
struct ServerOptions {
  Clock::Duration sessionLifetime = std::chrono::minutes(30);
  // How long a login waits for its approval.
  Clock::Duration authLifetime = std::chrono::seconds(300);
  // Null: Asio timers on the service's executor. Tests pass a ManualClock.
  Clock* clock = nullptr;
  // Null: one worker per arena of the process's Argon2id pool (crypto::GlobalArenaPool) and 64 waiting places.
  std::optional<WorkQueue::Size> work{};
  // How long a server's setup code stays pending, and the longest wait of one poll.
  Clock::Duration setupLifetime = std::chrono::hours(24);
  Clock::Duration pollWait = std::chrono::seconds(30);
  // Null: the process's token database (data/orv42/tokens.json).
  TokenStore* tokens = nullptr;
  // Null: the process's approval keys (data/orv42/approval-keys.json).
  ApprovalKeyStore* approvalKeys = nullptr;
  // Null: this process's own stores (memory and the files above). Set: the store shared with other
  // replicas holds all of them; then the routes that use it wait for it on the store queue, never on
  // the I/O thread.
  store::RedisPool* store = nullptr;
};

// The route lists printed at start (each line "METHOD /path - what it does"); every route they name
// is one the areas register (a unit test holds them to the route rules).
std::string_view RegisteredRoutesListing();
std::string_view ManagementRoutesListing();

// The listen address for a configuration; prints its choice.
std::string getListenAddress(ServerConfig config);

class Area;
class GenerationArea;
class IdentityRegistry;
class IdentityRegistrationArea;
class LoginApprovalArea;
class ServerSetupArea;

class Server {
 public:
  Server(FileSet frontend, bool devMode, const audit::Logger& auditLogger, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetConfig(ServerConfig config) { m_config = std::move(config); }
  void SetBaseURL(std::string url) { m_baseURL = std::move(url); }
  // A trailing "/" is dropped: links append their own paths.
  void SetExternalURL(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    m_externalURL = std::move(url);
  }
  void SetListenAddr(std::string addr) { m_listenAddr = std::move(addr); }
  // The certificate and key the service presents (null: plain HTTP). With them it speaks HTTPS only,
  // its links use https:// and /health reports a reload that failed.
  void SetTls(std::shared_ptr<TlsContext> tls) { m_tls = std::move(tls); }
  // "https://" when the service speaks TLS, else "http://".
  std::string_view scheme() const { return m_tls ? "https://" : "http://"; }
  // Safe while serving: a replica takes on the cluster's token when the store holds another one.
  void SetToken(std::string token) { m_guard.SetToken(std::move(token)); }
  const std::string& listenAddr() const { return m_listenAddr; }
  const ServerConfig& config() const { return m_config; }
  const audit::Logger& auditLogger() const { return m_auditLogger; }

  // Prints the overview, registers the routes, listens and serves until the process ends. A
  // listening or serving failure is returned (the entry reports it and exits 1).
  support::Status Start();

  // The route table (all registered routes), for Start and for in-process tests.
  const Router& router();
  // Routes one request: the Host check first, then the per-client rate limit, then the route table.
  void Serve(const Request& request, Responder respond);
  // The same in process, waiting for the answer.
  Response Serve(const Request& request);

  // Whether the request's Host value has the form host[:port] (no user part, no path).
  static bool validHostHeader(std::string_view host);
  // Whether the request's Host names this service (always true where the check is off: external
  // mode without an external URL).
  bool hostAllowed(const Request& request);

  // The token guard.
  bool hasValidToken(const Request& request) const { return m_guard.hasValidToken(request); }
  // The guard's refusal, for routes that check their credential themselves.
  Response refuseToken(const Request& request) const { return m_guard.Refuse(request); }

  // The base of links handed out in answers to this request: --external-url, else the request's
  // own Host, else the configured base URL, else the listen address. Never another request's Host.
  std::string getBaseURL(const Request& request) const;
  static std::vector<std::string> getLocalIPs();
  void displayServerInfo();
  // The "Access URLs (with token)" lines of the overview, with the token in force now, on standard
  // output (again when the token changed).
  void printAccessURLs() const;
  // The page files and templates.
  Pages& pages() { return m_pages; }
  support::Status loadTemplates() { return m_pages.LoadTemplates(); }
  // The route rules as the areas and the frame registered them, in order.
  const std::vector<RouteRule>& routeRules();

  // The frame's own routes.
  Response handleIndex(const Request& request);
  Response handleStatic(const Request& request);
  Response handleHealth(const Request& request);

  // The areas and what tests look into.
  GenerationArea& generation() { return *m_generation; }
  LoginApprovalArea& loginApproval() { return *m_loginApproval; }
  ServerSetupArea& serverSetup() { return *m_serverSetup; }
  IdentityRegistrationArea& identityRegistration() { return *m_identityRegistration; }
  BaseMnemonicSessions& baseMnemonicSessions();
  boost::asio::io_context& io() { return m_io; }
  Clock& clock() { return *m_clock; }
  WorkQueue& work() { return *m_work; }
  WorkQueue& fileWork() { return *m_fileWork; }
  // Whether the stores are shared with other replicas.
  bool sharedStore() const;
  Stores& stores() { return *m_stores; }

 private:
  void registerRoutes(Router& router);
  // Loads (or makes) the callback key and sets where callbacks may go, before serving.
  support::Status prepareCallbacks();
  // The 429 answer for a client without the access token that is over its rate, else nothing.
  std::optional<Response> rateLimited(const Request& request);

  // What the areas may use of the frame.
  AreaContext context();
  std::string accessURLsText() const;

  Pages m_pages;
  std::string m_baseURL;
  std::string m_externalURL;
  std::string m_listenAddr;
  std::shared_ptr<TlsContext> m_tls;
  const audit::Logger& m_auditLogger;
  TokenGuard m_guard;
  ServerConfig m_config;

  // The service's executor: the stores' timers and their waits, the listener, and the first event
  // loop of the HTTP server (which runs it on one thread; the other loops are the server's own).
  boost::asio::io_context m_io{1};
  std::unique_ptr<Clock> m_ownClock;
  Clock* m_clock;
  std::unique_ptr<WorkQueue> m_work;
  std::unique_ptr<WorkQueue> m_fileWork;
  std::unique_ptr<WorkQueue> m_storeWork;  // only with a shared store

  std::unique_ptr<GenerationArea> m_generation;
  std::unique_ptr<LoginApprovalArea> m_loginApproval;
  std::unique_ptr<ServerSetupArea> m_serverSetup;
  std::unique_ptr<IdentityRegistrationArea> m_identityRegistration;
  std::vector<std::unique_ptr<Area>> m_areas;

  std::unique_ptr<Stores> m_stores;
  store::RedisPool* m_pool = nullptr;  // the shared store, when there is one
  std::once_flag m_routerOnce;
  std::unique_ptr<Router> m_router;
  std::vector<RouteRule> m_rules;

  // Counts this service's queues and reads its pending logins and set-ups at each scrape.
  void watchMetrics(store::RedisPool* pool);
  std::unique_ptr<metrics::ScrapeHook> m_scrape;

  std::once_flag m_rateOnce;
  std::unique_ptr<ClientRateLimiter> m_rateLimit;  // made from the configuration at the first request
  std::once_flag m_hostsOnce;
  bool m_checkHost = false;
  std::vector<std::string> m_ownHosts;
};

}  // namespace orv42::web
