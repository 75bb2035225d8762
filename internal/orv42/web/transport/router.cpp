// Path router: exact patterns and subtree patterns (ending in "/"), the longest match wins, "/"
// catches everything else; unclean paths and slash-less subtree roots are redirected (301).
#include "internal/orv42/web/transport/router.h"

namespace orv42::web {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A trailing slash (also one implied by a final "." or "..") is kept.
  const bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  if (trailing) out += '/';
  return out;
}

void Router::Handle(std::string pattern, AsyncHandler handler) {
  const metrics::RouteCounters* counters = &metrics::ForRoute(pattern);
  m_routes.push_back({std::move(pattern), std::move(handler), counters});
}

void Router::Handle(std::string pattern, Handler handler) {
  Handle(std::move(pattern), AsyncHandler([handler = std::move(handler)](const Request& request, Responder respond) {
           respond(handler(request));
         }));
}

const std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& r : m_routes) out.push_back(r.pattern);
  return out;
}

bool Router::hasExact(std::string_view pattern) const {
  for (const Route& r : m_routes) {
    if (r.pattern == pattern) return true;
  }
  return false;
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : m_routes) {
    const bool subtree = r.pattern.ends_with('/');
    const bool matches = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (matches && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

Response RedirectReply(std::string location) {
  Response r;
  r.status = 301;
  r.SetHeader("Location", location);
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  std::string escaped;
  for (char c : location) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  r.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  return r;
}

namespace {

// Percent-encodes a decoded path for a Location header: only unreserved characters, "/" and a few
// harmless sub-delimiters stay literal, so no control character or blank can reach the header.
std::string escapePath(std::string_view path) { return PercentEncode(path, "/!$&'()*+,;=:@"); }

// The raw query is passed on only when it holds nothing that could break the header.
std::string safeQuery(std::string_view rawQuery) {
  for (unsigned char c : rawQuery) {
    if (c < 0x21 || c > 0x7e) return {};
  }
  return std::string(rawQuery);
}

}  // namespace

Response Router::Serve(const Request& request) const {
  return ServeAndWait([this](const Request& r, Responder respond) { Serve(r, std::move(respond)); }, request);
}

void Router::Serve(const Request& request, Responder respond) const {
  const std::string cleaned = CleanPath(request.path);
  const Route* route = cleaned == request.path ? match(request.path) : nullptr;
  // A request is counted under the pattern of the rule that takes it, never under its own path.
  respond.Measure(route != nullptr ? *route->counters : metrics::OtherRequests());
  auto withQuery = [&](const std::string& path) {
    std::string location = escapePath(path);
    if (std::string query = safeQuery(request.rawQuery); !query.empty()) location += "?" + query;
    return location;
  };
  if (cleaned != request.path) return respond(RedirectReply(withQuery(cleaned)));
  // "/verify" goes to "/verify/" when only the subtree is registered.
  if (!hasExact(request.path) && hasExact(request.path + "/")) {
    const Route* direct = match(request.path);
    if (direct == nullptr || direct->pattern.size() < request.path.size() + 1) {
      return respond(RedirectReply(withQuery(request.path + "/")));
    }
  }
  if (route == nullptr) return respond(PlainTextReply(404, "404 page not found"));
  route->handler(request, std::move(respond));
}

}  // namespace orv42::web
