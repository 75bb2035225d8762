// The identity file area: the routes that save, load, list and delete encrypted identity files. Its routes join as they are built.
#include "internal/orv42/web/identity_files.h"

#include "internal/orv42/web/server.h"

namespace orv42::web {

void IdentityFilesArea::RegisterRoutes(RouteTable&) {}

}  // namespace orv42::web
