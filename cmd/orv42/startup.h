// Helpers of the entry: the access token, the host address guess, the base URL and the periodic
// word-list re-check that runs beside the web service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/orv42/support/error.h"

namespace orv42::entry {

inline constexpr int kDefaultWebPort = 9990;

// 32 random bytes as 64 lower-case hex characters.
support::Result<std::string> generateToken();

// The first non-loopback IPv4 address of the host's interfaces, or "127.0.0.1" when none.
support::Result<std::string> getLocalIP();

struct BaseURLChoice {
  std::string baseURL;  // empty when nothing applies
  std::string logLine;  // the line to log about the choice, empty when none
};

// The service's base URL: --external-url when given; otherwise, in external mode, the detected
// host address with the default port (whatever port is being listened on), https:// when the
// service speaks TLS; otherwise empty.
BaseURLChoice chooseBaseURL(const std::string& externalURL, const std::string& webMode,
                            const std::function<support::Result<std::string>()>& localIP, bool tls = false);

// One verification round of the periodic check: logs what it does and what it finds.
void runIntegrityCheckRound();

// Runs runIntegrityCheckRound every interval, the first one interval after the start. Never returns.
[[noreturn]] void startPeriodicIntegrityCheck(std::chrono::nanoseconds interval);

}  // namespace orv42::entry
