// The console script computes purpose proofs itself: its copy of the proof salt parts must be the
// engine's labels byte for byte, or the page and the command line derive different words.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "internal/orv42/core/labels.h"

namespace orv42::core {
namespace {

std::string readPageScript() {
  std::ifstream in(std::string(ORV42_SOURCE_DIR) + "/cmd/orv42/frontend/orv.js", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of `const <name> = "<value>";` in the script; every such declaration must agree.
std::string scriptConstant(const std::string& script, const std::string& name) {
  const std::regex declaration("const\\s+" + name + "\\s*=\\s*\"([^\"\\\\]*)\"\\s*;");
  std::string value;
  int found = 0;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), declaration); it != std::sregex_iterator(); ++it) {
    if (found++ > 0) {
      EXPECT_EQ((*it)[1].str(), value) << name << " is declared twice with different values";
    }
    value = (*it)[1].str();
  }
  EXPECT_EQ(found, 1) << name << " declarations in orv.js";
  return value;
}

TEST(FrontendLabelsTest, ConsoleScriptUsesTheEngineProofSalt) {
  const std::string script = readPageScript();
  ASSERT_FALSE(script.empty()) << "cmd/orv42/frontend/orv.js not readable";
  EXPECT_EQ(scriptConstant(script, "proofSaltPrefix"), proofSaltPrefix);
  EXPECT_EQ(scriptConstant(script, "proofSaltSuffix"), proofSaltSuffix);
  // The salt is built from exactly these parts around the purpose word, and the iteration count is the
  // engine's.
  EXPECT_NE(script.find("proofSaltPrefix + purpose + proofSaltSuffix"), std::string::npos);
  EXPECT_NE(script.find("const proofIterations = 600000;"), std::string::npos);
}

}  // namespace
}  // namespace orv42::core
