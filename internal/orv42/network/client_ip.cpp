// The client address recorded in audit events, taken from the connection's peer address only.
#include "internal/orv42/network/client_ip.h"

namespace orv42::network {

std::string ExtractClientIP(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    std::size_t close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  std::size_t colon = remoteAddr.rfind(':');
  if (colon != std::string_view::npos) return std::string(remoteAddr.substr(0, colon));
  return std::string(remoteAddr);
}

}  // namespace orv42::network
