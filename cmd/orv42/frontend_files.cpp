// The page files compiled into the program.
#include "cmd/orv42/frontend_files.h"

#include "orv42_frontend_files/embedded.h"

namespace orv42::entry {

web::FileSet EmbeddedFrontend() {
  return web::FileSet{
      {"orv.html", frontend::orv_html()},
  };
}

}  // namespace orv42::entry
