// Helpers of the entry: the access token, the host address guess, the base URL and the periodic
// word-list re-check that runs beside the web service.
#include "cmd/orv42/startup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/random.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/log.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::entry {

support::Result<std::string> generateToken() {
  std::array<std::uint8_t, 32> bytes{};
  TRY(crypto::RandomBytes(bytes));
  std::string token = support::HexEncode(bytes);
  crypto::Wipe(bytes);
  return token;
}

support::Result<std::string> getLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return support::Fail(std::string("listing interface addresses: ") + std::strerror(errno));
  std::string found;
  for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    std::uint8_t v4[4];
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(v4, &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const std::uint8_t* a = sin6->sin6_addr.s6_addr;
      static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(a, kLoopback6, 16) == 0) continue;
      static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(a, kMappedPrefix, 12) != 0) continue;  // no IPv4 form
      std::memcpy(v4, a + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v4, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  if (found.empty()) return std::string("127.0.0.1");
  return found;
}

BaseURLChoice chooseBaseURL(const std::string& externalURL, const std::string& webMode,
                            const std::function<support::Result<std::string>()>& localIP) {
  if (!externalURL.empty()) return {externalURL, "🌐 Using external URL: " + externalURL};
  if (webMode == "external") {
    support::Result<std::string> ip = localIP();
    if (ip && *ip != "127.0.0.1") {
      std::string url = "http://" + *ip + ":" + std::to_string(kDefaultWebPort);
      return {url, "🌐 Auto-detected external URL: " + url};
    }
  }
  return {};
}

void runIntegrityCheckRound() {
  support::LogLine("🔐 Performing periodic wordlist integrity check...");
  if (support::Status verified = wordlists::VerifyWordlists(); !verified) {
    support::LogLine("❌ CRITICAL: Periodic wordlist verification failed: " + verified.error().message());
  } else {
    support::LogLine("✅ Periodic wordlist verification passed");
  }
  core::WordlistIntegrity report = core::GetWordlistIntegrity();
  if (report.error || !report.ok) {
    support::LogLine("⚠️  Core wordlist integrity check: status=" + report.status +
                     ", error=" + (report.error ? report.error->message() : std::string("<nil>")));
  }
}

void startPeriodicIntegrityCheck(std::chrono::nanoseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    runIntegrityCheckRound();
    // Like a ticker: a round that overran the period does not cause a burst of catch-up rounds.
    next += interval;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
  }
}

}  // namespace orv42::entry
