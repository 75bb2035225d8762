// The page set of the web service: the page files (compiled in, or read from cmd/orv42/frontend in
// development mode), the page templates and their rendering, and the HTML error page.
#pragma once

#include <kainjow/mustache.hpp>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/config.h"
#include "internal/orv42/web/transport/http.h"

namespace orv42::web {

class Pages {
 public:
  Pages(FileSet frontend, bool devMode) : m_frontend(std::move(frontend)), m_devMode(devMode) {}
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  bool devMode() const { return m_devMode; }
  // A page file from the compiled-in set, or from cmd/orv42/frontend in development mode.
  support::Result<std::string> ReadFile(std::string_view name) const;
  // Reads the three page templates once; every later call returns the first outcome.
  support::Status LoadTemplates();
  // A loaded template ("verify", "identity_register", "server_register") filled with the data. The
  // template engine escapes every value for HTML text and quoted attributes.
  support::Result<std::string> Render(std::string_view name, const kainjow::mustache::data& data) const;

 private:
  FileSet m_frontend;
  const bool m_devMode;
  std::once_flag m_templatesOnce;
  support::Status m_templatesResult;
  std::map<std::string, std::string, std::less<>> m_templates;
};

// The text with every occurrence of from replaced by to.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);
// Whether a page file's name has a ".." segment (which could leave the page directory).
bool HasDotDotSegment(std::string_view name);

// The HTML error page of the pages a person opens from a link.
Response renderErrorPage(std::string_view message, int status);

}  // namespace orv42::web
