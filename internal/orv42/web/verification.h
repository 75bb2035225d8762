// The verification area: the verification link and page a person opens to approve a login. Its routes join as they are built.
#pragma once

#include "internal/orv42/web/area.h"

namespace orv42::web {

class Server;

class VerificationArea final : public Area {
 public:
  explicit VerificationArea(Server& server) : m_server(server) {}
  void RegisterRoutes(RouteTable& routes) override;

 private:
  [[maybe_unused]] Server& m_server;
};

}  // namespace orv42::web
