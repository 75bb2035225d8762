// The server set-up area: pending set-ups, the token database of registered servers and their bootstrap tokens, and the set-up, poll, token, bootstrap, heartbeat and list routes. The rest of its routes join as they are built.
#pragma once

#include "internal/orv42/web/area.h"

namespace orv42::web {

class Server;

class ServerSetupArea final : public Area {
 public:
  explicit ServerSetupArea(Server& server) : m_server(server) {}
  void RegisterRoutes(RouteTable& routes) override;

  Response handleServerApprove(const Request& request);

 private:
  [[maybe_unused]] Server& m_server;
};

}  // namespace orv42::web
