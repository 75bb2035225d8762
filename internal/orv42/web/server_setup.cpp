// The server set-up area: pending set-ups, the token database of registered servers and their bootstrap tokens, and the set-up, poll, token, bootstrap, heartbeat and list routes. The rest of its routes join as they are built.
#include "internal/orv42/web/server_setup.h"

#include "internal/orv42/web/server.h"

namespace orv42::web {

void ServerSetupArea::RegisterRoutes(RouteTable& routes) {
  // Every method gets the same pointer to the route that registers servers.
  routes.Add({.pattern = "/api/server/approve"}, [this](const Request& r) { return handleServerApprove(r); });
}

Response ServerSetupArea::handleServerApprove(const Request&) {
  return JSONErrorReply(400, "Use /api/identity/register for server registration");
}

}  // namespace orv42::web
