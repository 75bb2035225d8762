// Helpers of the entry: the access token, the host address guess, the base URL and the periodic
// word-list re-check that runs beside the web service.
#include "cmd/orv42/startup.h"


#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/random.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/interfaces.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/log.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::entry {

support::Result<std::string> generateToken() {
  std::array<std::uint8_t, 32> bytes{};
  // A failed random source returns its error here, so the zero-filled array is never encoded as a
  // token.
  TRY(crypto::RandomBytes(bytes));
  std::string token = support::HexEncode(bytes);
  // The raw bytes are cleared once encoded; the returned string still holds the secret.
  crypto::Wipe(bytes);
  return token;
}

support::Result<std::string> getLocalIP() { return network::PrimaryLocalIPv4(); }

BaseURLChoice chooseBaseURL(const std::string& externalURL, const std::string& webMode,
                            const std::function<support::Result<std::string>()>& localIP, bool tls) {
  // A given URL is used exactly as written, whatever the mode, and localIP is not called.
  if (!externalURL.empty()) return {externalURL, "🌐 Using external URL: " + externalURL};
  if (webMode == "external") {
    support::Result<std::string> ip = localIP();
    // A failed lookup and the loopback fallback both end in the empty choice, since other hosts
    // cannot reach this one through loopback.
    if (ip && *ip != "127.0.0.1") {
      std::string url = (tls ? "https://" : "http://") + *ip + ":" + std::to_string(kDefaultWebPort);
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
  // Runs even when the check above failed, so one round can log both problems; neither stops the
  // service.
  core::WordlistIntegrity report = core::GetWordlistIntegrity();
  if (report.error || !report.ok) {
    support::LogLine("⚠️  Core wordlist integrity check: status=" + report.status +
                     ", error=" + (report.error ? report.error->message() : std::string("<nil>")));
  }
}

// Blocks its thread for good, so it needs one of its own; interval must be above zero, or rounds
// run back to back.
void startPeriodicIntegrityCheck(std::chrono::nanoseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    runIntegrityCheckRound();
    // Like a ticker: a round that overran the period does not cause a burst of catch-up rounds.
    next += interval;
    // With a 10-minute interval, a round due at 10 that ends at 13 leaves the next at 20; one
    // ending at 35 moves it to 45.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
  }
}

}  // namespace orv42::entry
