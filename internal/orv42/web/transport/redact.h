// Bearer values (authentication and set-up codes, registration and bootstrap tokens) unlock
// something for whoever holds them, so they never reach a log: a log line carries a short tag of
// the value instead, the same for the same value, so lines about one login still correlate.
#pragma once

#include <string>
#include <string_view>

namespace orv42::web {

// "sha256:" and the first 12 hexadecimal digits of the value's SHA-256.
std::string BearerTag(std::string_view value);

}  // namespace orv42::web
