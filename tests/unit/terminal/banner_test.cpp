// Golden-text tests of the banner and the usage text.
#include "internal/orv42/terminal/banner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/orv42/terminal/terminal.h"
#include "tests/unit/common/capture.h"

namespace orv42::terminal {
namespace {

// Reads in binary mode, so line ends reach the comparison unchanged. A file that can't be opened
// is reported by name, yet the function still returns, with an empty text.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ORV42_SOURCE_DIR "/tests/data/terminal/") + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using support::GenerationMode;

struct GoldenCase {
  const char* file;
  GenerationMode mode;
  bool color;
  // A plain function pointer, so the banner and the usage text go through the same test body.
  void (*print)(GenerationMode);
};

class GoldenTextTest : public ::testing::TestWithParam<GoldenCase> {
 protected:
  // The colour setting outlives a single test, so each one hands plain output on to the next.
  void TearDown() override { InitWith(false, nullptr); }
};

TEST_P(GoldenTextTest, MatchesByteForByte) {
  const GoldenCase& c = GetParam();
  InitWith(c.color, "xterm");
  orv42::testing::CaptureFd capture(1);
  c.print(c.mode);
  std::string out = capture.Finish();
  // The rewrite comes before the comparison, and the temporary stream is closed at the end of its
  // statement. With the variable set, golden() therefore reads back what was just written.
  if (std::getenv("ORV42_UPDATE_GOLDEN") != nullptr) {
    // Rewrites the golden file; review the change before committing it.
    std::ofstream(std::string(ORV42_SOURCE_DIR "/tests/data/terminal/") + c.file, std::ios::binary) << out;
  }
  EXPECT_EQ(out, golden(c.file));
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, GoldenTextTest,
    // A mode text other than "orv42" in the run settings (banner-other-plain.txt) is the command
    // face's concern now; its test is in tests/unit/cli.
    ::testing::Values(GoldenCase{"banner-orv42-plain.txt", GenerationMode::Orv42, false, PrintBanner},
                      GoldenCase{"banner-orv42-color.txt", GenerationMode::Orv42, true, PrintBanner},
                      GoldenCase{"banner-bip39-plain.txt", GenerationMode::Bip39, false, PrintBanner},
                      GoldenCase{"usage-orv42-plain.txt", GenerationMode::Orv42, false, PrintUsage},
                      GoldenCase{"usage-orv42-color.txt", GenerationMode::Orv42, true, PrintUsage},
                      GoldenCase{"usage-bip39-plain.txt", GenerationMode::Bip39, false, PrintUsage}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) {
      // Test names may hold only letters, digits and underscores, so "banner-orv42-plain.txt"
      // becomes "banner_orv42_plain".
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(BannerTest, RulesAreSixtyNineEqualsSigns) {
  InitWith(false, nullptr);
  orv42::testing::CaptureFd capture(1);
  PrintBanner(GenerationMode::Orv42);
  std::istringstream lines(capture.Finish());
  int rules = 0;
  for (std::string line; std::getline(lines, line);) {
    // One equals sign is enough to make a line count as a rule, and then the whole line must be
    // exactly 69 of them. Text containing '=' would fail here.
    if (line.find('=') != std::string::npos) {
      EXPECT_EQ(line, std::string(69, '='));
      ++rules;
    }
  }
  EXPECT_EQ(rules, 3);
}

}  // namespace
}  // namespace orv42::terminal
