// The page files compiled into the program, under the names the pages use after "/static/".
#include "cmd/orv42/frontend_files.h"

#include "orv42_frontend_files/embedded.h"

namespace orv42::entry {

web::FileSet EmbeddedFrontend() {
  return web::FileSet{
      {"orv.html", frontend::orv_html()},
      {"orv.js", frontend::orv_js()},
      {"secret-text.js", frontend::secret_text_js()},
      {"approval-key.js", frontend::approval_key_js()},
      {"orv.css", frontend::orv_css()},
      // The login-approval page (a template the service fills in) and its style sheet.
      {"verify.html", frontend::verify_html()},
      {"auth.css", frontend::auth_css()},
      // The registration page (one template, and its copy for the server page) and its scripts.
      {"register-identity.html", frontend::register_identity_html()},
      {"register-server.html", frontend::register_server_html()},
      {"register-identity.js", frontend::register_identity_js()},
      {"register-server.js", frontend::register_server_js()},
      // Installed from npm with the lock file's integrity hashes (cmd/orv42/CMakeLists.txt).
      {"node_modules/qrcodejs/qrcode.min.js", frontend::qrcode_min_js()},
      {"node_modules/@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2", frontend::plex_mono_400()},
      {"node_modules/@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-600-normal.woff2", frontend::plex_mono_600()},
      {"node_modules/@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-700-normal.woff2", frontend::plex_mono_700()},
      {"node_modules/@fontsource/syne/files/syne-latin-600-normal.woff2", frontend::syne_600()},
      {"node_modules/@fontsource/syne/files/syne-latin-700-normal.woff2", frontend::syne_700()},
      {"node_modules/@fontsource/syne/files/syne-latin-800-normal.woff2", frontend::syne_800()},
  };
}

}  // namespace orv42::entry
