// The identity file area: save, load, list and delete encrypted identity files in
// ./data/identities for API clients holding the access token.
#pragma once

#include "internal/orv42/web/frame/area.h"

namespace orv42::web {


inline constexpr std::string_view kIdentityStoreDir = "./data/identities";

class IdentityFilesArea final : public Area {
 public:
  explicit IdentityFilesArea(AreaContext context) : m_ctx(std::move(context)) {}
  void RegisterRoutes(RouteTable& routes) override;

  Response handleSaveIdentity(const Request& request);
  Response handleLoadIdentity(const Request& request);
  Response handleListIdentities(const Request& request);
  Response handleDeleteIdentity(const Request& request);

 private:
  const AreaContext m_ctx;
};

}  // namespace orv42::web
