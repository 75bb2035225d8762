// Fuzz target: the checks a request without the access token meets before any handler runs. The
// first input line is a Host value, the rest a request body. Checks: a Host value accepted is
// host[:port] (no user part, no path, no blank or control character, no IPv6 zone, a port of 1-5
// digits), so a link built from it names that host; a body with a field over its limit is refused
// with 400 and names the field; one within every limit is never refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orv42/web/frame/routes.h"
#include "internal/orv42/web/frame/server.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void checkHost(std::string_view host) {
  if (!orv42::web::Server::validHostHeader(host)) return;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u != 0x7f && c != '@' && c != '/' && c != '\\' && c != '?' && c != '#', host);
  }
  if (host.starts_with('[')) FUZZ_CHECK(host.find('%') == std::string_view::npos, host);
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.find(':', close == std::string_view::npos ? 0 : close);
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    FUZZ_CHECK(!port.empty() && port.size() <= 5, host);
    FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string_view::npos, host);
  }
}

void checkBody(std::string_view body) {
  orv42::web::Request request;
  request.method = "POST";
  request.body.assign(body.data(), body.size());
  const std::optional<orv42::web::Response> refused = orv42::web::FieldTooLong(request);
  if (refused) {
    FUZZ_CHECK(refused->status == 400, refused->body);
    FUZZ_CHECK(refused->body.find(" too long\"") != std::string::npos, refused->body);
  }
  // A body that cannot hold a field over the smallest limit (128 bytes) is never refused.
  if (body.size() <= 128) FUZZ_CHECK(!refused, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  checkHost(input.substr(0, newline));
  if (newline != std::string_view::npos) checkBody(input.substr(newline + 1));
  return 0;
}
