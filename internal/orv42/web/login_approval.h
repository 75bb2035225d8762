// The login-approval area: pending authentications, their start, status, result, approval and cancel routes, and the callback to the login server. Its routes join as they are built.
#pragma once

#include "internal/orv42/web/area.h"

namespace orv42::web {

class Server;

class LoginApprovalArea final : public Area {
 public:
  explicit LoginApprovalArea(Server& server) : m_server(server) {}
  void RegisterRoutes(RouteTable& routes) override;

 private:
  [[maybe_unused]] Server& m_server;
};

}  // namespace orv42::web
