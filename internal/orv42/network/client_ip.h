// The client address recorded in audit events, taken from the connection's peer address only.
#pragma once

#include <string>
#include <string_view>

namespace orv42::network {

// "[::1]:5000" → "::1"; "10.0.0.7:5000" → "10.0.0.7"; a text without a colon comes back unchanged.
// Forwarding headers are never consulted.
std::string ExtractClientIP(std::string_view remoteAddr);

}  // namespace orv42::network
