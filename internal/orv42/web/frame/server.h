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
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/clock.h"
#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/router.h"
#include "internal/orv42/web/frame/routes.h"
#include "internal/orv42/web/areas/generation/session_store.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::web {

inline constexpr int kDefaultPort = 9990;
inline constexpr std::string_view kVersion = "2.0.0";
inline constexpr std::string_view kAllowedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?";
inline constexpr std::string_view kTimezones =
    "Phnom Penh, Ho Chi Minh, Kuala Lumpur, Singapore, Jakarta, Hong Kong, Taipei, Manila, Shanghai, Seoul, "
    "Tokyo, Perth, Sydney, Kolkata, Dhaka, Karachi, Dubai, Riyadh, Nairobi, Istanbul, Moscow, Helsinki, Athens, "
    "Berlin, Paris, London, Reykjavik, Accra, Sao Paulo, Buenos Aires, New York, Toronto, Chicago, Denver, "
    "Los Angeles, Honolulu";

struct ServerConfig {
  int Port = kDefaultPort;
  std::string Host = "127.0.0.1";
  std::string Mode{};
  bool TrustProxy = false;
  std::string CustomAddr{};
  std::string ExternalURL{};
  // Beyond this many connections a new client closes the one idle the longest (else answers the
  // long poll waiting the longest); held below the process's descriptor limit.
  std::size_t MaxConnections = 10000;
  // Per client (its address, IPv6 by /64; requests with the access token are not counted): pending
  // logins, pending server set-ups, and bootstrap tokens stored for servers with no registration.
  std::size_t MaxPendingLoginsPerClient = 1000;
  std::size_t MaxPendingSetupsPerClient = 100;
  std::size_t MaxUnregisteredTokensPerClient = 100;
};

// The page files compiled into the program, by file name ("orv.html", "orv.js", ...).
using FileSet = std::map<std::string, std::string_view, std::less<>>;

class TokenStore;

// How long things live and where time comes from; tests shorten or drive them.
struct ServerOptions {
  Clock::Duration sessionLifetime = std::chrono::minutes(30);
  // How long a login waits for its approval.
  Clock::Duration authLifetime = std::chrono::seconds(300);
  // Null: Asio timers on the service's executor. Tests pass a ManualClock.
  Clock* clock = nullptr;
  // Null: one worker per admitted memory-hard run (crypto::AdmittedArgon2Runs) and 64 waiting places.
  std::optional<WorkQueue::Size> work{};
  // How long a server's setup code stays pending, and the longest wait of one poll.
  Clock::Duration setupLifetime = std::chrono::hours(24);
  Clock::Duration pollWait = std::chrono::seconds(30);
  // Null: the process's token database (data/orv42/tokens.json).
  TokenStore* tokens = nullptr;
};

// The listen address for a configuration; prints its choice.
std::string getListenAddress(ServerConfig config);

class Area;
class GenerationArea;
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
  void SetExternalURL(std::string url) { m_externalURL = std::move(url); }
  void SetListenAddr(std::string addr) { m_listenAddr = std::move(addr); }
  void SetToken(std::string token) { m_guard.SetToken(std::move(token)); }
  const std::string& listenAddr() const { return m_listenAddr; }
  const ServerConfig& config() const { return m_config; }
  const audit::Logger& auditLogger() const { return m_auditLogger; }

  // Prints the overview, registers the routes, listens and serves until the process ends. A
  // listening or serving failure is returned (the entry reports it and exits 1).
  support::Status Start();

  // The route table (all registered routes), for Start and for in-process tests.
  const Router& router();
  // Routes one request: the Host check first, then the route table.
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

  // Reply helpers.
  static Response sendAPIResponse(int status, std::string json) { return JSONReply(status, std::move(json)); }
  static Response sendJSONResponse(int status, std::string json) { return JSONReply(status, std::move(json)); }
  static Response renderErrorPage(std::string_view message, int status);

  // The base of links handed out in answers to this request: --external-url, else the request's
  // own Host, else the configured base URL, else the listen address. Never another request's Host.
  std::string getBaseURL(const Request& request) const;
  static std::vector<std::string> getLocalIPs();
  void displayServerInfo();
  // Reads the three page templates once; every later call returns the first outcome.
  support::Status loadTemplates();
  // A parsed template's text by name ("verify", "identity_register", "server_register").
  const std::string* templateText(std::string_view name) const;
  // A page file from the compiled-in set, or from cmd/orv42/frontend in development mode.
  support::Result<std::string> readFrontendFile(std::string_view name) const;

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

 private:
  void registerRoutes(Router& router);

  FileSet m_frontend;
  const bool m_devMode;
  std::string m_baseURL;
  std::string m_externalURL;
  std::string m_listenAddr;
  const audit::Logger& m_auditLogger;
  TokenGuard m_guard;
  ServerConfig m_config;

  std::once_flag m_templatesOnce;
  support::Status m_templatesResult;
  std::map<std::string, std::string, std::less<>> m_templates;

  // The one executor of the service: connections, the stores' timers and their waits.
  boost::asio::io_context m_io;
  std::unique_ptr<Clock> m_ownClock;
  Clock* m_clock;
  std::unique_ptr<WorkQueue> m_work;
  std::unique_ptr<WorkQueue> m_fileWork;

  std::unique_ptr<GenerationArea> m_generation;
  std::unique_ptr<LoginApprovalArea> m_loginApproval;
  std::unique_ptr<ServerSetupArea> m_serverSetup;
  std::unique_ptr<IdentityRegistrationArea> m_identityRegistration;
  std::vector<std::unique_ptr<Area>> m_areas;

  std::once_flag m_routerOnce;
  std::unique_ptr<Router> m_router;

  std::once_flag m_hostsOnce;
  bool m_checkHost = false;
  std::vector<std::string> m_ownHosts;
};

}  // namespace orv42::web
