// What the web service is configured with: its version, the page constants, the listen settings and
// the per-client limits. The frame and every area read it; only the entry writes it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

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
  // Per client without the access token, on every route but /health and the static files: requests
  // a second once the burst is spent (0: no limit; the program's default is set by its options), and
  // the burst.
  double RequestsPerSecond = 0;
  double RequestBurst = 100;
  // Bytes of request bodies without the access token held at once, by all connections together.
  std::size_t StrangerBodyBudget = 64 * 1024 * 1024;
  // Where GET /metrics is also served without the access token (host:port); empty: nowhere else.
  std::string MetricsListen{};
  // I/O threads, each running an event loop of its own; 0: one per core.
  std::size_t IoThreads = 0;
  // Callbacks to login servers: the address blocks they may go to (comma-separated CIDRs; empty:
  // any address not refused anyway), and the PEM file of the authorities trusted for https://
  // callbacks (empty: the system's trust store).
  std::string CallbackAllow{};
  std::string CallbackCA{};
};

// The page files compiled into the program, by file name ("orv.html", "orv.js", ...).
using FileSet = std::map<std::string, std::string_view, std::less<>>;

}  // namespace orv42::web
