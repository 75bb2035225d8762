// The host's IPv4 interface addresses, for the access URLs and the public address guess.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/orv42/support/error.h"

namespace orv42::network {

// One entry of the host's interface list, as getifaddrs gives it: an interface has one entry per
// address (and one for its link layer).
struct InterfaceAddress {
  std::string name;                        // "eth0"
  int family = 0;                          // AF_INET, AF_INET6, another family, or 0 (AF_UNSPEC): no address
  std::array<std::uint8_t, 16> address{};  // network order: the first 4 bytes for AF_INET, all 16 for AF_INET6
  bool hasNetmask = false;
  unsigned flags = 0;                      // IFF_UP, IFF_LOOPBACK, ... (not consulted by the walk below)
};

// The host's interface list in getifaddrs order. An error when it cannot be listed.
support::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// In listing order, every entry that has an address and a network mask, is not a loopback address
// (127.0.0.0/8) and has an IPv4 form (4 bytes, or an IPv4-mapped IPv6 address), in dotted form.
// The interface's name and flags are not consulted: an address on an interface that is down counts too.
std::vector<std::string> IPv4AddressesOf(std::span<const InterfaceAddress> entries);

// The first of IPv4AddressesOf(entries), or "127.0.0.1" when there is none.
std::string PrimaryIPv4Of(std::span<const InterfaceAddress> entries);

// IPv4AddressesOf the host's interfaces. An error when they cannot be listed.
support::Result<std::vector<std::string>> LocalIPv4Addresses();

// PrimaryIPv4Of the host's interfaces: the address the service guesses for itself. An error when
// they cannot be listed.
support::Result<std::string> PrimaryLocalIPv4();

}  // namespace orv42::network
