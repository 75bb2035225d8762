// The route lists the service prints at start name only routes the areas really register, with a
// method those routes take: the listing is text for people, the route rules are what serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "internal/orv42/web/frame/server.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {
namespace {

TEST(StartupListingTest, EveryListedRouteIsARegisteredRuleWithThatMethod) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orv42-listing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TokenStore tokens((dir / "tokens.json").string());
  ManualClock clock;
  audit::Logger quiet(false);
  Server server({}, false, quiet, ServerOptions{.clock = &clock, .tokens = &tokens});
  const std::vector<RouteRule>& rules = server.routeRules();
  ASSERT_FALSE(rules.empty());

  const std::regex line(R"((GET|POST)\s+(/\S*)\s+- )");
  std::size_t listed = 0;
  for (std::string_view listing : {RegisteredRoutesListing(), ManagementRoutesListing()}) {
    const std::string text(listing);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
      const std::string method = (*it)[1].str();
      const std::string path = (*it)[2].str();
      ++listed;
      bool found = false;
      for (const RouteRule& rule : rules) {
        if (rule.pattern == path && (rule.method.empty() || rule.method == method)) found = true;
      }
      EXPECT_TRUE(found) << method << " " << path << " is listed at start but no route rule serves it";
    }
  }
  EXPECT_EQ(listed, 20u) << "lines of the two listings";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orv42::web
