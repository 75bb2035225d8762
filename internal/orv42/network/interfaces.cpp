// The host's IPv4 interface addresses, for the access URLs and the public address guess: getifaddrs
// read into plain entries, and the walk over them that picks the addresses, kept apart so it can be
// tested with any list of interfaces.
#include "internal/orv42/network/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orv42::network {

support::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return support::Fail(std::string("listing interface addresses: ") + std::strerror(errno));
  }
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    entry.hasNetmask = it->ifa_netmask != nullptr;
    if (it->ifa_addr != nullptr) {
      entry.family = it->ifa_addr->sa_family;
      if (entry.family == AF_INET) {
        std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      } else if (entry.family == AF_INET6) {
        std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      }
    }
    entries.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return entries;
}

std::vector<std::string> IPv4AddressesOf(std::span<const InterfaceAddress> entries) {
  std::vector<std::string> ips;
  for (const InterfaceAddress& entry : entries) {
    if (entry.family == AF_UNSPEC || !entry.hasNetmask) continue;
    const std::uint8_t* v4;
    if (entry.family == AF_INET) {
      v4 = entry.address.data();
    } else if (entry.family == AF_INET6) {
      // Only IPv4-mapped addresses have an IPv4 form (the IPv6 loopback has none).
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(entry.address.data(), kMapped, 12) != 0) continue;
      v4 = entry.address.data() + 12;
    } else {
      continue;
    }
    if (v4[0] == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v4, text, sizeof text);
    ips.emplace_back(text);
  }
  return ips;
}

std::string PrimaryIPv4Of(std::span<const InterfaceAddress> entries) {
  std::vector<std::string> ips = IPv4AddressesOf(entries);
  if (ips.empty()) return "127.0.0.1";
  return std::move(ips.front());
}

support::Result<std::vector<std::string>> LocalIPv4Addresses() {
  TRY_ASSIGN(std::vector<InterfaceAddress> entries, ListInterfaceAddresses());
  return IPv4AddressesOf(entries);
}

support::Result<std::string> PrimaryLocalIPv4() {
  TRY_ASSIGN(std::vector<InterfaceAddress> entries, ListInterfaceAddresses());
  return PrimaryIPv4Of(entries);
}

}  // namespace orv42::network
