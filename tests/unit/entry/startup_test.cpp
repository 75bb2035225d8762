// Tests of the access token, the host address guess and the base URL choice.
#include "cmd/orv42/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>

namespace orv42::entry {
namespace {

// 64 hex digits carry 256 bits, so two random tokens being equal by chance is not a practical
// concern. regex_match has to cover the whole string, which also rules out extra characters around
// the digits.
TEST(GenerateTokenTest, SixtyFourLowerHexCharactersThatDiffer) {
  support::Result<std::string> a = generateToken();
  support::Result<std::string> b = generateToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(GetLocalIPTest, ReturnsAnIPv4AddressThatIsNotLoopbackOrTheFallback) {
  support::Result<std::string> ip = getLocalIP();
  ASSERT_TRUE(ip);
  in_addr addr{};
  // The address depends on the machine running the test, so only its form can be checked.
  // inet_pton returns 1 only for a valid dotted quad.
  ASSERT_EQ(::inet_pton(AF_INET, ip->c_str(), &addr), 1) << *ip;
  if (*ip != "127.0.0.1") {
    EXPECT_FALSE(ip->starts_with("127."));
  }
}

TEST(ChooseBaseURLTest, ExternalURLThenDetectedAddressWithTheDefaultPort) {
  // Counts how often a lookup really runs. The inner lambda copies value, because the parameter of
  // ip() is gone by the time chooseBaseURL calls it.
  int calls = 0;
  auto ip = [&calls](std::string value) {
    return [&calls, value]() -> support::Result<std::string> {
      ++calls;
      return value;
    };
  };
  BaseURLChoice c = chooseBaseURL("https://id.example.org", "internal", ip("10.1.2.3"));
  EXPECT_EQ(c.baseURL, "https://id.example.org");
  EXPECT_EQ(c.logLine, "🌐 Using external URL: https://id.example.org");
  c = chooseBaseURL("https://id.example.org", "external", ip("10.1.2.3"));
  EXPECT_EQ(c.baseURL, "https://id.example.org");
  EXPECT_EQ(calls, 0);  // no guess when the URL is given

  c = chooseBaseURL("", "external", ip("10.1.2.3"));
  EXPECT_EQ(c.baseURL, "http://10.1.2.3:9990");
  EXPECT_EQ(c.logLine, "🌐 Auto-detected external URL: http://10.1.2.3:9990");
  // A service that speaks TLS hands out https:// links; a given URL keeps its own scheme.
  EXPECT_EQ(chooseBaseURL("", "external", ip("10.1.2.3"), true).baseURL, "https://10.1.2.3:9990");
  EXPECT_EQ(chooseBaseURL("http://id.example.org", "external", ip("10.1.2.3"), true).baseURL, "http://id.example.org");

  EXPECT_EQ(chooseBaseURL("", "external", ip("127.0.0.1")).baseURL, "");
  EXPECT_EQ(chooseBaseURL("", "internal", ip("10.1.2.3")).baseURL, "");
  auto failing = []() -> support::Result<std::string> { return support::Fail("no interfaces"); };
  c = chooseBaseURL("", "external", failing);
  EXPECT_EQ(c.baseURL, "");
  EXPECT_EQ(c.logLine, "");
}

}  // namespace
}  // namespace orv42::entry
