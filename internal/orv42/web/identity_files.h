// The identity file area: the routes that save, load, list and delete encrypted identity files. Its routes join as they are built.
#pragma once

#include "internal/orv42/web/area.h"

namespace orv42::web {

class Server;

class IdentityFilesArea final : public Area {
 public:
  explicit IdentityFilesArea(Server& server) : m_server(server) {}
  void RegisterRoutes(RouteTable& routes) override;

 private:
  [[maybe_unused]] Server& m_server;
};

}  // namespace orv42::web
