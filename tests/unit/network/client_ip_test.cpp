// The client address taken from the peer address.
#include "internal/orv42/network/client_ip.h"

#include <gtest/gtest.h>

namespace orv42::network {
namespace {

TEST(ExtractClientIPTest, StripsThePortAndTheBrackets) {
  // Text without a port comes back unchanged, including the empty string. With no closing bracket,
  // "[::1" loses everything from its last colon and keeps the bracket.
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:51234", "::1"},        {"[fe80::1%eth0]:80", "fe80::1%eth0"}, {"10.0.0.7:5000", "10.0.0.7"},
      {"localhost", "localhost"},    {"", ""},                              {"[::1", "[:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractClientIP(in), want) << in;
}

TEST(QuotaKeyTest, CountsAnIPv4ClientOnceAndIPv6ByItsPrefix) {
  // In ::FFFF:7f00:3 the last two groups are the IPv4 bytes: 7f00 is 127.0 and 3 is 0.3. Other
  // IPv6 addresses keep their first four groups, zero-padded, so both 2001:db8:1:2 rows share one
  // key.
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // an IPv4 client of an IPv6 socket
      {"[::ffff:203.0.113.7]", "203.0.113.7"},
      {"::FFFF:7f00:3", "127.0.0.3"},
      {"2001:db8:1:2::1", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:0db8:0001:0002::/64"},
      {"::1", "0000:0000:0000:0000::/64"},
      {"::127.0.0.2", "0000:0000:0000:0000::/64"},  // IPv4-compatible is not IPv4-mapped
      {"localhost", "localhost"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuotaKey(in), want) << in;
}

}  // namespace
}  // namespace orv42::network
