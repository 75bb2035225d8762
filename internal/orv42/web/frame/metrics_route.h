// The metrics route: the process's numbers in the Prometheus text format, for the operator's token
// (also as "Authorization: Bearer <token>", the form a scraper sends) on the service's own port, or
// without a token on a listening address of their own (--metrics-listen).
#pragma once

#include "internal/orv42/web/frame/routes.h"
#include "internal/orv42/web/transport/http.h"

namespace orv42::web {

// Whether the request carries the access token as "Authorization: Bearer <token>" (the scheme in any
// case). The comparison takes the same time whatever the bytes.
bool PresentsBearerToken(const TokenGuard& guard, const Request& request);

// 200 with the exposition text.
Response MetricsReply();

// The whole of the separate metrics address: GET (or HEAD) /metrics, 404 for any other path, 405 for
// another method.
Response ServeMetricsOnly(const Request& request);

}  // namespace orv42::web
