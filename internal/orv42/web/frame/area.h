// One area of the web service: a group of routes with the store they share. Each area registers
// its own routes with one call; the frame never learns the areas' handlers.
#pragma once

#include "internal/orv42/web/frame/routes.h"

namespace orv42::web {

class Area {
 public:
  virtual ~Area() = default;
  virtual void RegisterRoutes(RouteTable& routes) = 0;
};

}  // namespace orv42::web
