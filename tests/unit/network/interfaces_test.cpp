// The walk over the host's interface list that picks its IPv4 addresses and the address the service
// guesses for itself, fed with made-up interface lists.
#include "internal/orv42/network/interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

namespace orv42::network {
namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
// Differs from kUp only in the loopback flag, so rows can pair either flag set with any address
// and show which of the two decides.
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

// An entry with a network mask, its address given as text in the family's notation.
InterfaceAddress entry(std::string name, int family, const char* address, unsigned flags) {
  InterfaceAddress e;
  e.name = std::move(name);
  e.family = family;
  e.hasNetmask = true;
  e.flags = flags;
  // inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6, in network byte order, so the
  // address buffer must hold the larger form. EXPECT is used because the ASSERT macros return
  // without a value and cannot stand in a function that returns one.
  EXPECT_EQ(::inet_pton(family, address, e.address.data()), 1) << address;
  return e;
}

// Works on its own copy and changes nothing but the mask, so a skipped entry can only be due to
// the missing mask.
InterfaceAddress withoutNetmask(InterfaceAddress e) {
  e.hasNetmask = false;
  return e;
}

// The link-layer entry every interface also has (AF_PACKET: no IP address, no network mask).
InterfaceAddress linkLayer(std::string name, unsigned flags) {
  // The address and hasNetmask keep their defaults here; only the name, the family and the flags
  // are filled in.
  InterfaceAddress e;
  e.name = std::move(name);
  e.family = AF_PACKET;
  e.flags = flags;
  return e;
}

// An entry without an address at all.
InterfaceAddress noAddress(std::string name) {
  InterfaceAddress e;
  e.name = std::move(name);
  return e;
}

TEST(InterfaceWalkTest, PicksTheNonLoopbackIPv4AddressesInListingOrder) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> entries;
    std::vector<std::string> addresses;
    std::string primary;
  };
  const Case cases[] = {
      {"a typical host: loopback skipped, the Ethernet address chosen",
       {linkLayer("lo", kLoopback), linkLayer("eth0", kUp), entry("lo", AF_INET, "127.0.0.1", kLoopback),
        entry("eth0", AF_INET, "192.168.1.20", kUp), entry("lo", AF_INET6, "::1", kLoopback),
        entry("eth0", AF_INET6, "fe80::1c2b:3aff:fe4d:5e6f", kUp)},
       {"192.168.1.20"},
       "192.168.1.20"},
      {"several addresses keep the listing order; the first is the guess",
       {entry("wlan0", AF_INET, "10.0.0.5", kUp), entry("eth0", AF_INET, "192.168.1.20", kUp),
        entry("eth0", AF_INET, "192.168.1.21", kUp)},
       {"10.0.0.5", "192.168.1.20", "192.168.1.21"},
       "10.0.0.5"},
      {"all of 127.0.0.0/8 is loopback, whichever interface holds it",
       {entry("lo", AF_INET, "127.0.1.1", kLoopback), entry("dummy0", AF_INET, "127.255.255.254", kUp),
        entry("eth0", AF_INET, "172.16.0.9", kUp)},
       {"172.16.0.9"},
       "172.16.0.9"},
      {"the loopback flag alone does not exclude an address",
       {entry("lo", AF_INET, "10.9.8.7", kLoopback)},
       {"10.9.8.7"},
       "10.9.8.7"},
      {"IPv6 addresses have no IPv4 form unless IPv4-mapped; a mapped loopback is still loopback",
       {entry("eth0", AF_INET6, "2001:db8::1", kUp), entry("eth0", AF_INET6, "::ffff:127.0.0.1", kUp),
        entry("eth0", AF_INET6, "::ffff:198.51.100.7", kUp), entry("eth0", AF_INET6, "::198.51.100.8", kUp)},
       {"198.51.100.7"},
       "198.51.100.7"},
      {"an interface that is down still counts",
       {entry("eth0", AF_INET, "192.0.2.10", 0), entry("eth1", AF_INET, "192.0.2.11", kUp)},
       {"192.0.2.10", "192.0.2.11"},
       "192.0.2.10"},
      {"entries without a network mask or without an address are skipped",
       {withoutNetmask(entry("tun0", AF_INET, "203.0.113.1", kUp)), noAddress("ppp0"),
        entry("eth0", AF_INET, "203.0.113.2", kUp)},
       {"203.0.113.2"},
       "203.0.113.2"},
      {"only loopback: the guess falls back to 127.0.0.1",
       {linkLayer("lo", kLoopback), entry("lo", AF_INET, "127.0.0.1", kLoopback),
        entry("lo", AF_INET6, "::1", kLoopback)},
       {},
       "127.0.0.1"},
      {"only IPv6 and down link layers: the same fallback",
       {linkLayer("eth0", 0), entry("eth0", AF_INET6, "2001:db8::2", kUp)},
       {},
       "127.0.0.1"},
      {"no interfaces at all: the same fallback", {}, {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure of either check below, since the compared values
    // alone would not tell which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IPv4AddressesOf(c.entries), c.addresses);
    EXPECT_EQ(PrimaryIPv4Of(c.entries), c.primary);
  }
}

}  // namespace
}  // namespace orv42::network
