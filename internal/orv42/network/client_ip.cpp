// The client address recorded in audit events, taken from the connection's peer address only.
#include "internal/orv42/network/client_ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace orv42::network {

std::string ExtractClientIP(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    std::size_t close = remoteAddr.find(']');
    // For "[::1]:5000" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    // Without a closing bracket the text is cut at its last colon like any other.
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  std::size_t colon = remoteAddr.rfind(':');
  if (colon != std::string_view::npos) return std::string(remoteAddr.substr(0, colon));
  return std::string(remoteAddr);
}

std::string LastForwardedFor(std::string_view header) {
  const std::size_t comma = header.rfind(',');
  std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
  const std::size_t begin = last.find_first_not_of(" \t");
  // An empty header, or one ending in a comma, leaves nothing after trimming and gives an empty
  // string.
  if (begin == std::string_view::npos) return {};
  const std::size_t end = last.find_last_not_of(" \t");
  return std::string(last.substr(begin, end - begin + 1));
}

std::string QuotaKey(std::string_view address) {
  std::string text(address);
  // Brackets go first, so "[::1]" and "::1" share a key.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char bytes[16] = {};
  // Text without a colon, such as a plain IPv4 address, leaves here, as does anything inet_pton
  // rejects.
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
  // An IPv4 client reaching an IPv6 socket (::ffff:a.b.c.d) is that IPv4 client.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    char v4[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, bytes + 12, v4, sizeof v4) != nullptr) return v4;
  }
  char prefix[48];
  // Fixed-width hex of the first 8 bytes gives every spelling one key: 2001:db8:1:2::5 becomes
  // "2001:0db8:0001:0002::/64".
  std::snprintf(prefix, sizeof prefix, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return prefix;
}

}  // namespace orv42::network
