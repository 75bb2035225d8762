// Every fixed derivation label has the exact form it was frozen in (length and character classes).
#include "internal/orv42/core/labels.h"

#include <gtest/gtest.h>

#include <regex>

namespace orv42::core {
namespace {

TEST(LabelsTest, EveryLabelHasItsFrozenForm) {
  const std::tuple<const char*, std::string_view, const char*> labels[] = {
      {"deterministicSaltLabel", deterministicSaltLabel, "[A-Z0-9-]{25}"},
      {"saltDerivationInfo", saltDerivationInfo, "[A-Za-z0-9-]{21}"},
      {"wordDerivationInfo", wordDerivationInfo, "[A-Za-z0-9-]{21}"},
      {"baseIdentityContext", baseIdentityContext, "[A-Z0-9-]{19}"},
      {"identityContextPrefix", identityContextPrefix, "[A-Z0-9-]{14}-"},
      {"walletContextPrefix", walletContextPrefix, "[A-Z0-9-]{12}-"},
      {"userTagPrefix", userTagPrefix, "[a-z]{4}-"},
      {"identityFingerprintSaltPrefix", identityFingerprintSaltPrefix, "[a-z]{11}-"},
      {"identityFingerprintTagPrefix", identityFingerprintTagPrefix, "[a-z]{2}-"},
      {"deviceNameTagPrefix", deviceNameTagPrefix, "(?=.{12}$)[a-z]+-[a-z]+-"},
      {"deviceFingerprintTagPrefix", deviceFingerprintTagPrefix, "(?=.{10}$)[a-z]+-[a-z]+-"},
      {"proofSaltPrefix", proofSaltPrefix, "[\\x21-\\x7e]{5}-"},
      {"proofSaltSuffix", proofSaltSuffix, "-[\\x21-\\x7e]{2}"},
      // The approval salt's fixed parts sit between colons, so neither may hold one.
      {"approvalProofSaltPrefix", approvalProofSaltPrefix, "[\\x21-\\x39\\x3b-\\x7e]{6}"},
      {"approvalProofSaltVersion", approvalProofSaltVersion, "[\\x21-\\x39\\x3b-\\x7e]{2}"},
      {"secretCheckLabel", secretCheckLabel, "[a-z0-9-]{21}"},
      // 32 distinct symbols without the look-alikes 0/O and 1/I.
      {"secretCheckAlphabet", secretCheckAlphabet, "(?!.*(.).*\\1)[2-9A-HJ-NP-Z]{32}"},
      // Seven characters ending in a hyphen, and a two-character tag after the last colon.
      {"registrationProofSaltPrefix", registrationProofSaltPrefix, "[\\x21-\\x39\\x3b-\\x7e]{6}-"},
      {"registrationProofSaltVersion", registrationProofSaltVersion, "[\\x21-\\x39\\x3b-\\x7e]{2}"},
      {"legacyProofSaltServerWord", legacyProofSaltServerWord, "[\\x21-\\x7e]{6}"},
      {"legacyProofSaltUserWord", legacyProofSaltUserWord, "[\\x21-\\x7e]{4}"},
      // Ends in a non-digit so that the index after it is read whole.
      {"legacyProofSaltInfix", legacyProofSaltInfix, "[\\x21-\\x7e]{6}[^0-9]"},
      {"legacyProofSaltSuffix", legacyProofSaltSuffix, "[^0-9][\\x21-\\x7e]"},
      {"userNameProofInfo", userNameProofInfo, "[a-z0-9-]{15}"},
      {"userFingerprintProofInfo", userFingerprintProofInfo, "[a-z0-9-]{22}"},
      {"deviceNameProofInfo", deviceNameProofInfo, "[a-z0-9-]{17}"},
      {"deviceFingerprintProofInfo", deviceFingerprintProofInfo, "[a-z0-9-]{24}"},
      {"pepperDerivationLabel", pepperDerivationLabel, "[A-Za-z0-9-]{26}"},
      {"pepperSaltInfo", pepperSaltInfo, "[A-Za-z0-9-]{31}"},
      {"knockSaltSuffix", knockSaltSuffix, "(?=.{14}$)(?=[^0-9]*[0-9][^0-9]*$)[a-z0-9-]+"},
      {"knockDerivationInfo", knockDerivationInfo, "(?=.{16}$)[a-z]+-[a-z]+"},
  };
  for (const auto& [name, value, form] : labels) {
    EXPECT_TRUE(std::regex_match(std::string(value), std::regex(form, std::regex::ECMAScript))) << name << " = " << value;
  }
}

// The values themselves: a change here changes every derived word, name and key.
TEST(LabelsTest, ValuesAreFrozen) {
  EXPECT_EQ(deterministicSaltLabel, "ORV42-DETERMINISTIC-SALT2");
  EXPECT_EQ(baseIdentityContext, "ORV42-BASE-IDENTITY");
  EXPECT_EQ(proofSaltPrefix, "orv42-");
  EXPECT_EQ(proofSaltSuffix, "-v2");
  EXPECT_EQ(approvalProofSaltPrefix, "ORVAPP");
  EXPECT_EQ(approvalProofSaltVersion, "v1");
  EXPECT_EQ(secretCheckLabel, "orv42-secret-check-v1");
  EXPECT_EQ(secretCheckAlphabet, "23456789ABCDEFGHJKLMNPQRSTUVWXYZ");
  EXPECT_EQ(registrationProofSaltPrefix, "ORVREG-");
  EXPECT_EQ(registrationProofSaltVersion, "v1");
  EXPECT_EQ(legacyProofSaltServerWord, "server");
  EXPECT_EQ(legacyProofSaltUserWord, "user");
  EXPECT_EQ(legacyProofSaltInfix, "-ORVLG-");
  EXPECT_EQ(legacyProofSaltSuffix, "v1");
  EXPECT_EQ(knockSaltSuffix, "-knock-words-2");
}

}  // namespace
}  // namespace orv42::core
