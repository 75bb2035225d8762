// The identity registration area: registered identities by fingerprint and by server ID, their registration and look-up routes and the registration pages. Its routes join as they are built.
#pragma once

#include "internal/orv42/web/area.h"

namespace orv42::web {

class Server;

class IdentityRegistrationArea final : public Area {
 public:
  explicit IdentityRegistrationArea(Server& server) : m_server(server) {}
  void RegisterRoutes(RouteTable& routes) override;

 private:
  [[maybe_unused]] Server& m_server;
};

}  // namespace orv42::web
