// The login-approval area: pending authentications, their start, status, result, approval and cancel routes, and the callback to the login server. Its routes join as they are built.
#include "internal/orv42/web/login_approval.h"

#include "internal/orv42/web/server.h"

namespace orv42::web {

void LoginApprovalArea::RegisterRoutes(RouteTable&) {}

}  // namespace orv42::web
