// The client address taken from the peer address.
#include "internal/orv42/network/client_ip.h"

#include <gtest/gtest.h>

namespace orv42::network {
namespace {

TEST(ExtractClientIPTest, StripsThePortAndTheBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:51234", "::1"},        {"[fe80::1%eth0]:80", "fe80::1%eth0"}, {"10.0.0.7:5000", "10.0.0.7"},
      {"localhost", "localhost"},    {"", ""},                              {"[::1", "[:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractClientIP(in), want) << in;
}

}  // namespace
}  // namespace orv42::network
