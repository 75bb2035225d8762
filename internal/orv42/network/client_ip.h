// The client address recorded in audit events, taken from the connection's peer address only.
#pragma once

#include <string>
#include <string_view>

namespace orv42::network {

// "[::1]:5000" → "::1"; "10.0.0.7:5000" → "10.0.0.7"; a text without a colon comes back unchanged.
// Forwarding headers are never consulted.
std::string ExtractClientIP(std::string_view remoteAddr);

// The client behind a trusted reverse proxy: the last entry of X-Forwarded-For (the one the proxy
// itself appended; earlier entries are the caller's to write), trimmed. Empty when there is none.
std::string LastForwardedFor(std::string_view header);

// The key a client's quotas are counted under: an IPv4 address as it is, an IPv6 address by its
// /64 prefix (one subscriber usually holds a whole /64), an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) as its IPv4 address, anything else as it is.
std::string QuotaKey(std::string_view address);

}  // namespace orv42::network
