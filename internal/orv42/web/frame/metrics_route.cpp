// The metrics route and the separate metrics address.
#include "internal/orv42/web/frame/metrics_route.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/support/text.h"

namespace orv42::web {

// Builds the metrics reply and decides who may read it. PresentsBearerToken compares the
// Authorization header with the guard's token, while ServeMetricsOnly asks for no credential and
// passes an accepted request to MetricsReply, which asks for the exposition anew each time.
bool PresentsBearerToken(const TokenGuard& guard, const Request& request) {
  const std::string header = request.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer";
  if (header.size() <= kScheme.size() || !support::EqualFoldASCII(std::string_view(header).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view presented = std::string_view(header).substr(kScheme.size());
  // The scheme must end at a blank, so "Bearerabc" is refused, while "bearer  abc " yields "abc".
  if (!presented.starts_with(' ')) return false;
  while (presented.starts_with(' ')) presented.remove_prefix(1);
  while (presented.ends_with(' ')) presented.remove_suffix(1);
  if (presented.empty()) return false;
  std::string held = guard.token();
  const bool valid = !held.empty() && crypto::ConstantTimeEquals(presented, held);
  // token() hands out a copy, so this one is overwritten before the function returns.
  crypto::WipeString(held);
  return valid;
}

Response MetricsReply() {
  Response r;
  r.SetHeader("Content-Type", std::string(metrics::kContentType));
  r.SetHeader("Cache-Control", "no-store");
  r.body = metrics::Exposition();
  return r;
}

Response ServeMetricsOnly(const Request& request) {
  // The path is checked before the method, so a POST to another path gets 404, not 405.
  if (request.path != "/metrics") return PlainTextReply(404, "404 page not found");
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused = PlainTextReply(405, "Method not allowed");
    refused.SetHeader("Allow", "GET, HEAD");
    return refused;
  }
  return MetricsReply();
}

}  // namespace orv42::web
