// The verification area: the verification link and page a person opens to approve a login. Its routes join as they are built.
#include "internal/orv42/web/verification.h"

#include "internal/orv42/web/server.h"

namespace orv42::web {

void VerificationArea::RegisterRoutes(RouteTable&) {}

}  // namespace orv42::web
