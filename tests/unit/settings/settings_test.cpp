// Tests of the --identity value type.
#include "internal/orv42/settings/settings.h"

#include <gtest/gtest.h>

namespace orv42::settings {
namespace {

TEST(IdentityFlagTest, SetAcceptsTheTwoRanges) {
  struct Case {
    const char* text;
    const char* type;
    std::int64_t value;
    const char* shown;
  };
  // Any run of blanks separates or surrounds the two words, and leading zeros or a plus sign do
  // not change the number. String() pads to the width of the range's upper limit: three digits for
  // a user, seven for a device, so 1000 shows as 0001000.
  const Case cases[] = {
      {"user 1", "user", 1, "user 001"},
      {"user 007", "user", 7, "user 007"},
      {"  user\t999 ", "user", 999, "user 999"},
      {"user +12", "user", 12, "user 012"},
      {"device 1000", "device", 1000, "device 0001000"},
      {"device 9999999", "device", 9999999, "device 9999999"},
  };
  for (const Case& c : cases) {
    IdentityFlag flag;
    ASSERT_TRUE(flag.Set(c.text)) << c.text;
    EXPECT_EQ(flag.Type, c.type);
    EXPECT_EQ(flag.Value, c.value);
    EXPECT_EQ(flag.String(), c.shown);
  }
}

TEST(IdentityFlagTest, SetRefusesWithTheRightMessageAndKeepsTheOldValue) {
  // The word count is checked first, then the number, then the type word. "admin x" therefore
  // complains about x, and "admin 5" about the type. A number too large for 64 bits is reported as
  // invalid, not as out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"user", "identity must be in format: user <1-999> or device <1000-9999999>"},
      {"user 1 2", "identity must be in format: user <1-999> or device <1000-9999999>"},
      {"", "identity must be in format: user <1-999> or device <1000-9999999>"},
      {"user 0", "user identity must be between 1 and 999"},
      {"user 1000", "user identity must be between 1 and 999"},
      {"device 999", "device identity must be between 1000 and 9999999"},
      {"device 10000000", "device identity must be between 1000 and 9999999"},
      {"admin x", "invalid identity value: x"},  // the number is checked before the type word
      {"user 1.5", "invalid identity value: 1.5"},
      {"user 99999999999999999999", "invalid identity value: 99999999999999999999"},
      {"admin 5", "identity type must be 'user' or 'device'"},
      {"User 5", "identity type must be 'user' or 'device'"},
  };
  for (const auto& [text, message] : cases) {
    // Starts from a valid identity, so a Set that stored the type or the number before failing
    // would show up in the last two checks.
    IdentityFlag flag{"user", 5};
    support::Status s = flag.Set(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), message) << text;
    EXPECT_EQ(flag.Type, "user");
    EXPECT_EQ(flag.Value, 5);
  }
}

TEST(RunSettingsTest, StartsFromTheDocumentedInitialValues) {
  RunSettings rs;
  EXPECT_EQ(rs.generationMode, "orv42");
  EXPECT_EQ(rs.webMode, "internal");
  EXPECT_EQ(rs.userIndex, 1);
  EXPECT_EQ(rs.deviceIndex, 1000);
  EXPECT_EQ(rs.selectedIdentityIndex, 0);
  // An empty type marks an identity that was never set, because a successful Set leaves "user" or
  // "device" here.
  EXPECT_TRUE(rs.identityOption.Type.empty());
}

TEST(MasterSecretTest, StoreAndClear) {
  // The secret is shared by the whole process, so this holds only if no earlier test leaves one
  // stored. The clear at the end restores that state for later tests.
  EXPECT_FALSE(HasMasterSecret());
  StoreMasterSecret("correct horse");
  EXPECT_TRUE(HasMasterSecret());
  ClearMasterSecret();
  EXPECT_FALSE(HasMasterSecret());
}

}  // namespace
}  // namespace orv42::settings
