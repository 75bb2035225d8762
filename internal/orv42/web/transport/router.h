// Path router: exact patterns and subtree patterns (ending in "/"), the longest match wins, "/"
// catches everything else; unclean paths and slash-less subtree roots are redirected (301).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/web/transport/http.h"

namespace orv42::web {

// The canonical form of a path: rooted, no "." or ".." segments, no doubled slashes; a trailing
// slash is kept.
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Registers a handler; patterns are matched in full, the method takes no part.
  void Handle(std::string pattern, AsyncHandler handler);
  void Handle(std::string pattern, Handler handler);
  // Routes one request. Without a match (and no "/" pattern) the answer is a plain 404.
  void Serve(const Request& request, Responder respond) const;
  // Routes one request and waits for its answer.
  Response Serve(const Request& request) const;
  std::size_t size() const { return m_routes.size(); }
  const std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    AsyncHandler handler;
    const metrics::RouteCounters* counters;
  };
  const Route* match(std::string_view path) const;
  bool hasExact(std::string_view pattern) const;

  std::vector<Route> m_routes;
};

// A 301 answer to the given location, with the short HTML note browsers show for it.
Response RedirectReply(std::string location);

}  // namespace orv42::web
