// The web service: configuration, route table, token guard, reply helpers, console page, static
// files, templates, health check and the start-up overview. Every handler is a method of Server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/http.h"
#include "internal/orv42/web/router.h"
#include "internal/orv42/web/session_store.h"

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
  std::string Mode;
  bool TrustProxy = false;
  std::string CustomAddr;
  std::string ExternalURL;
};

// The page files compiled into the program, by file name ("orv.html", "orv.js", ...).
using FileSet = std::map<std::string, std::string_view, std::less<>>;

// The listen address for a configuration; prints its choice.
std::string getListenAddress(ServerConfig config);

class Server {
 public:
  // sessionLifetime is how long a stored base mnemonic lives (30 minutes; tests shorten it).
  Server(FileSet frontend, bool devMode, const audit::Logger& auditLogger,
         std::chrono::milliseconds sessionLifetime = std::chrono::minutes(30));
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetConfig(ServerConfig config) { m_config = std::move(config); }
  void SetBaseURL(std::string url) { m_baseURL = std::move(url); }
  void SetExternalURL(std::string url) { m_externalURL = std::move(url); }
  void SetListenAddr(std::string addr) { m_listenAddr = std::move(addr); }
  void SetToken(std::string token) { m_token = std::move(token); }
  const std::string& listenAddr() const { return m_listenAddr; }

  // Prints the overview, registers the routes, listens and serves until the process ends. A
  // listening or serving failure is returned (the entry reports it and exits 1).
  support::Status Start();

  // The route table (all registered routes, in order), for Start and for in-process tests.
  const Router& router();
  Response Serve(const Request& request) { return router().Serve(request); }

  // Reply helpers and the guard.
  bool hasValidToken(const Request& request) const;
  Handler requireToken(Handler handler);
  static Response sendAPIResponse(int status, std::string json) { return JSONReply(status, std::move(json)); }
  static Response sendJSONResponse(int status, std::string json) { return JSONReply(status, std::move(json)); }
  static Response renderErrorPage(std::string_view message, int status);

  std::string getBaseURL();
  void setRequestHost(std::string host);
  static std::vector<std::string> getLocalIPs();
  void displayServerInfo();
  // Reads the three page templates once; every later call returns the first outcome.
  support::Status loadTemplates();
  // A page file from the compiled-in set, or from cmd/orv42/frontend in development mode.
  support::Result<std::string> readFrontendFile(std::string_view name) const;

  Response handleIndex(const Request& request);
  Response handleStatic(const Request& request);
  Response handleHealth(const Request& request);
  Response handleServerApprove(const Request& request);

  // Generation API.
  Response handleGenerateWithProof(const Request& request);
  Response handleGetBaseMnemonicWithProof(const Request& request);
  Response handleIdentityFromMnemonic(const Request& request);
  Response handleGetBaseMnemonic(const Request& request);
  Response handleServerGenerate(const Request& request);
  Response handleGenerate(const Request& request);
  Response handleIdentity(const Request& request);
  Response handleIdentityMnemonic(const Request& request);

  BaseMnemonicSessions& baseMnemonicSessions() { return *m_sessions; }

 private:
  void registerRoutes(Router& router);
  void logSuccess(const Request& request);

  FileSet m_frontend;
  const bool m_devMode;
  std::string m_baseURL;
  std::string m_externalURL;
  std::string m_listenAddr;
  const audit::Logger& m_auditLogger;
  std::string m_token;
  ServerConfig m_config;
  std::mutex m_requestHostLock;
  std::string m_requestHost;

  std::once_flag m_routerOnce;
  std::unique_ptr<Router> m_router;

  std::once_flag m_templatesOnce;
  support::Status m_templatesResult;
  std::map<std::string, std::string> m_templates;

  // Expiry timers run on one thread of their own.
  boost::asio::io_context m_timers;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_timersWork;
  std::thread m_timerThread;
  std::unique_ptr<BaseMnemonicSessions> m_sessions;
};

}  // namespace orv42::web
