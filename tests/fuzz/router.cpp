// Fuzz target: path cleaning and routing. The input is a request target; it is split and
// percent-decoded as the transport does, then routed through a table with exact routes, subtrees, a
// subtree reached only by redirect, and the "/" fallback. Checks: cleaning is idempotent and gives a
// rooted path without empty, "." or ".." segments; a redirect's Location is a local path without
// blanks or control characters; following redirects ends within two steps; a route only answers
// paths it owns.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/router.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using orv42::web::CleanPath;
using orv42::web::Request;
using orv42::web::Response;
using orv42::web::Router;

// Each route answers 200 with its own pattern as the body.
const Router& routes() {
  static const Router router = [] {
    Router r;
    for (const char* pattern : {"/", "/health", "/static/", "/verify/", "/api/generate", "/api/identity",
                                "/api/identity/mnemonic", "/api/identity/files/", "/a/b/c/"}) {
      r.Handle(std::string(pattern), orv42::web::Handler([pattern](const Request&) {
                 Response response;
                 response.body = pattern;
                 return response;
               }));
    }
    return r;
  }();
  return router;
}

void checkClean(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  const std::string shown = "path \"" + std::string(path) + "\" cleaned to \"" + cleaned + "\"";
  FUZZ_CHECK(CleanPath(cleaned) == cleaned, shown + " is not stable");
  FUZZ_CHECK(cleaned.starts_with('/'), shown);
  FUZZ_CHECK(cleaned.find("//") == std::string::npos, shown);
  FUZZ_CHECK(cleaned.find("/./") == std::string::npos && !cleaned.ends_with("/."), shown);
  FUZZ_CHECK(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."), shown);
}

// Routes the request; on a redirect follows its Location the way a client would.
void checkServe(Request request) {
  for (int step = 0;; ++step) {
    const Response response = routes().Serve(request);
    const std::string where = "target \"" + request.target + "\"";
    if (response.status == 200) {
      const std::string& pattern = response.body;
      const bool owns = pattern.ends_with('/') ? request.path.starts_with(pattern) : request.path == pattern;
      FUZZ_CHECK(owns, where + " answered by the route " + pattern);
      FUZZ_CHECK(CleanPath(request.path) == request.path, where + " served without cleaning");
      return;
    }
    FUZZ_CHECK(response.status == 301, where + " answered " + std::to_string(response.status));
    const std::string location = response.Header("Location");
    FUZZ_CHECK(!location.empty(), where + " redirected nowhere");
    for (unsigned char c : location) {
      FUZZ_CHECK(c >= 0x21 && c < 0x7f, where + " redirected to a Location with a control byte or blank");
    }
    // "//host/..." would send the client to another site.
    FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//"), where + " redirected off site to " + location);
    FUZZ_CHECK(step < 2, where + " keeps redirecting, now to " + location);
    Request next;
    FUZZ_CHECK(orv42::web::ParseTarget(location, next.path, next.rawQuery), "unreadable Location " + location);
    next.method = request.method;
    next.target = location;
    request = std::move(next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkClean(input);
  Request request;
  request.method = "GET";
  request.target = std::string(input);
  if (!orv42::web::ParseTarget(input, request.path, request.rawQuery)) return 0;
  // The transport refuses targets that do not start with "/" (absolute forms are split before).
  if (!input.starts_with('/')) return 0;
  checkClean(request.path);
  (void)request.Query("token");
  checkServe(std::move(request));
  return 0;
}
