// The page set of the web service: page files, page templates and their rendering, and the HTML
// error page.
#include "internal/orv42/web/frame/page_set.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv42::web {

namespace {

// Supplies the content of the web pages: raw files, filled templates and an error page. ReadFile
// picks its source by mode, the compiled-in set or, in development, the disk on each call, so an
// edited file shows without a rebuild. LoadTemplates gets its texts through ReadFile and keeps
// them in m_templates, where Render looks them up. It must finish before the first Render, which
// takes no lock, and template edits made after it are not seen.
constexpr std::string_view kDevFrontendDir = "cmd/orv42/frontend/";

}  // namespace

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moves past the inserted text, so a replacement that itself contains from is not searched
    // again: "a" to "aa" turns "aba" into "aabaa" and ends.
    pos += to.size();
  }
  return text;
}

// Compares whole segments, so "a/../b" and "a/.." match, while "..a" and "a..b" do not.
bool HasDotDotSegment(std::string_view name) {
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t next = name.find('/', pos);
    if (next == std::string_view::npos) next = name.size();
    if (name.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

Response renderErrorPage(std::string_view message, int status) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(
               "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Authentication Error</title>\n"
               "</head>\n<body style=\"background:#0d0f14;color:#f0f2f5;font-family:monospace;padding:40px;\">\n"
               "<h2 style=\"color:#f87171;\">❌ Authentication Error</h2>\n<p>") +
           std::string(message) +
           "</p>\n<p><a href=\"/\" style=\"color:#cfc205;\">Return to ORV-42</a></p>\n</body>\n</html>\n";
  return r;
}

support::Result<std::string> Pages::ReadFile(std::string_view name) const {
  if (m_devMode) {
    // A NUL would cut the name short at the system call (orv.js%00.png would open orv.js), and a
    // directory opens but reads as nothing: both are files that do not exist.
    if (name.find('\0') != std::string_view::npos) {
      return support::Fail("open frontend/: invalid file name", support::ErrorKind::NotFound);
    }
    // The path is relative to the working directory. handleStatic refuses ".." segments before it
    // calls this, because the name is appended here as it stands.
    const std::string path = std::string(kDevFrontendDir) + std::string(name);
    std::error_code typeError;
    // With an error code the check returns false instead of throwing, so a missing file answers
    // NotFound just as a directory does.
    if (!std::filesystem::is_regular_file(path, typeError)) {
      return support::Fail("open " + path + ": not a regular file", support::ErrorKind::NotFound);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return support::Fail("open " + path + ": " + std::strerror(errno), support::ErrorKind::NotFound);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return support::Fail("read " + path + ": read error", support::ErrorKind::Io);
    return ss.str();
  }
  auto it = m_frontend.find(name);
  if (it == m_frontend.end()) {
    return support::Fail("open frontend/" + std::string(name) + ": file does not exist", support::ErrorKind::NotFound);
  }
  return std::string(it->second);
}

support::Status Pages::LoadTemplates() {
  std::call_once(m_templatesOnce, [this] {
    // Both registration pages render "identity_register"; its copy "server_register" is loaded (so
    // a damaged copy shows at once) but not rendered.
    const std::pair<const char*, const char*> files[] = {{"verify", "verify.html"},
                                                         {"identity_register", "register-identity.html"},
                                                         {"server_register", "register-server.html"}};
    for (const auto& [name, file] : files) {
      support::Result<std::string> text = ReadFile(file);
      if (!text) {
        // Returning normally marks the once flag as done, so this error stays for the life of the
        // object; templates stored before it remain in m_templates.
        m_templatesResult = std::unexpected(std::move(text).error().Wrap(std::string("failed to load ") + file + ": "));
        return;
      }
      // Parsed here only to find syntax errors at load time; what is kept is the text.
      kainjow::mustache::mustache parsed(*text);
      if (!parsed.is_valid()) {
        m_templatesResult = support::Fail(std::string("template ") + name + ": " + parsed.error_message());
        return;
      }
      m_templates[name] = std::move(*text);
    }
    m_templatesResult = {};
  });
  return m_templatesResult;
}

support::Result<std::string> Pages::Render(std::string_view name, const kainjow::mustache::data& data) const {
  auto it = m_templates.find(name);
  if (it == m_templates.end()) return support::Fail("template " + std::string(name) + " is not loaded");
  // Each call parses its own copy, since rendering can record an error in the parser and a shared
  // one would mix concurrent calls.
  kainjow::mustache::mustache page(it->second);
  std::string html = page.render(data);
  if (!page.is_valid()) return support::Fail(page.error_message());
  return html;
}

}  // namespace orv42::web
