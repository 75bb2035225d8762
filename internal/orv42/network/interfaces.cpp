// The host's IPv4 interface addresses, for the access URLs and the public address guess.
#include "internal/orv42/network/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orv42::network {

support::Result<std::vector<std::string>> LocalIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return support::Fail(std::string("listing interface addresses: ") + std::strerror(errno));
  }
  std::vector<std::string> ips;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    std::uint8_t v4[4];
    if (it->ifa_addr->sa_family == AF_INET) {
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      // Only IPv4-mapped addresses have an IPv4 form (the IPv6 loopback has none).
      const std::uint8_t* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr;
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(a, kMapped, 12) != 0) continue;
      std::memcpy(v4, a + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v4, text, sizeof text);
    ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  return ips;
}

}  // namespace orv42::network
