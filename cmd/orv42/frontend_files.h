// The page files compiled into the program.
#pragma once

#include "internal/orv42/web/frame/server.h"

namespace orv42::entry {

// Every page file by its name in cmd/orv42/frontend.
web::FileSet EmbeddedFrontend();

}  // namespace orv42::entry
