// The page scripts compute proofs themselves: their copies of the salt parts must be the engine's labels
// byte for byte, or the page and the command line derive different values. The verification page's
// inline script is allowed by its hash in the page's policy, and the template keeps every value out of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <kainjow/mustache.hpp>
#include <regex>
#include <set>
#include <string>

#include "internal/orv42/core/labels.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/json.h"

namespace orv42::core {
namespace {

std::string readFrontendFile(const std::string& name) {
  std::ifstream in(std::string(ORV42_SOURCE_DIR) + "/cmd/orv42/frontend/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of `const <name> = "<value>";` in the script, its only escape (\n) decoded; every such
// declaration must agree.
std::string scriptConstant(const std::string& script, const std::string& name, const std::string& file) {
  const std::regex declaration("const\\s+" + name + "\\s*=\\s*\"((?:[^\"\\\\]|\\\\n)*)\"\\s*;");
  std::string value;
  int found = 0;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), declaration); it != std::sregex_iterator(); ++it) {
    const std::string decoded = std::regex_replace((*it)[1].str(), std::regex("\\\\n"), "\n");
    if (found++ > 0) {
      EXPECT_EQ(decoded, value) << name << " is declared twice with different values";
    }
    value = decoded;
  }
  EXPECT_EQ(found, 1) << name << " declarations in " << file;
  return value;
}

// The text of the page's one inline script, exactly as the browser hashes it; empty when the page has
// none or more than one. Scripts loaded from this service (<script src=...>) are not inline.
std::string inlineScript(const std::string& page) {
  const std::string open = "<script>";
  const std::size_t first = page.find(open);
  if (first == std::string::npos) return {};
  if (page.find(open, first + 1) != std::string::npos) return {};
  const std::size_t end = page.find("</script>", first);
  if (end == std::string::npos) return {};
  return page.substr(first + open.size(), end - first - open.size());
}

// The policy of the page's Content-Security-Policy meta element.
std::string pagePolicy(const std::string& page) {
  std::smatch match;
  const std::regex meta("<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
  return std::regex_search(page, match, meta) ? match[1].str() : std::string();
}

TEST(FrontendLabelsTest, ConsoleScriptUsesTheEngineProofSalt) {
  const std::string script = readFrontendFile("orv.js");
  ASSERT_FALSE(script.empty()) << "cmd/orv42/frontend/orv.js not readable";
  EXPECT_EQ(scriptConstant(script, "proofSaltPrefix", "orv.js"), proofSaltPrefix);
  EXPECT_EQ(scriptConstant(script, "proofSaltSuffix", "orv.js"), proofSaltSuffix);
  // The salt is built from exactly these parts around the purpose word, and the iteration count is the
  // engine's.
  EXPECT_NE(script.find("proofSaltPrefix + purpose + proofSaltSuffix"), std::string::npos);
  EXPECT_NE(script.find("const proofIterations = 600000;"), std::string::npos);
}

// The approval key: the console and the verification page derive it with approval-key.js, and the
// service checks its signatures with the engine's labels. A byte off and every enrolled key would fail.
TEST(FrontendLabelsTest, ApprovalKeyScriptUsesTheEngineLabels) {
  const std::string script = readFrontendFile("approval-key.js");
  ASSERT_FALSE(script.empty()) << "cmd/orv42/frontend/approval-key.js not readable";
  EXPECT_EQ(scriptConstant(script, "approvalKeySaltPrefix", "approval-key.js"), approvalKeySaltPrefix);
  EXPECT_EQ(scriptConstant(script, "approvalKeySaltSuffix", "approval-key.js"), approvalKeySaltSuffix);
  EXPECT_EQ(scriptConstant(script, "approvalSignatureLabel", "approval-key.js"), approvalSignatureLabel);
  EXPECT_NE(script.find("const approvalKeyIterations = " + std::to_string(approvalKeyIterations) + ";"),
            std::string::npos);
  // Prefix, user identity and suffix, nothing between them; the seed is the first 32 bytes; the message is
  // the label, then code, user, login server address and ID on lines of their own.
  EXPECT_NE(script.find("salt = new TextEncoder().encode(approvalKeySaltPrefix + user + approvalKeySaltSuffix);"),
            std::string::npos);
  EXPECT_NE(script.find("iterations: approvalKeyIterations }, base, SEED_BYTES * 8)"), std::string::npos);
  EXPECT_NE(script.find("const SEED_BYTES = 32;"), std::string::npos);
  EXPECT_NE(script.find("encode(approvalSignatureLabel + code + \"\\n\" + user + \"\\n\" + serverAddr + \"\\n\" + id)"),
            std::string::npos);
  // The proofs' password is the shared one (secret-text.js).
  EXPECT_NE(script.find("window.orvSecretText.password(typedSecret, typedPassphrase)"), std::string::npos);
}

TEST(FrontendLabelsTest, VerificationScriptUsesTheEngineApprovalSalt) {
  const std::string script = inlineScript(readFrontendFile("verify.html"));
  ASSERT_FALSE(script.empty()) << "cmd/orv42/frontend/verify.html has no single inline script";
  EXPECT_EQ(scriptConstant(script, "approvalProofSaltPrefix", "verify.html"), approvalProofSaltPrefix);
  EXPECT_EQ(scriptConstant(script, "approvalProofSaltVersion", "verify.html"), approvalProofSaltVersion);
  // Prefix, user name, code and version tag joined by colons, in this order and nothing else, and the
  // PBKDF2 parameters of the approval proof: 600000 iterations, 512 bits.
  EXPECT_NE(script.find("salt = encoder.encode(approvalProofSaltPrefix + \":\" + username + \":\" + code + \":\" + "
                        "approvalProofSaltVersion);"),
            std::string::npos);
  EXPECT_NE(script.find("const approvalProofIterations = 600000;"), std::string::npos);
  EXPECT_NE(script.find("iterations: approvalProofIterations }, key, 512)"), std::string::npos);
}

// The policy allows exactly the inline script as it is in the file: editing the script without
// updating the hash fails here, before a browser would silently refuse to run it. Apart from that the
// policy is the console's (the service's own scripts, secret-text.js among them).
TEST(FrontendLabelsTest, VerificationPolicyAllowsOnlyItsOwnScript) {
  const std::string page = readFrontendFile("verify.html");
  const std::string script = inlineScript(page);
  ASSERT_FALSE(script.empty());
  const auto digest = crypto::Sha256(crypto::AsBytes(script));
  const std::string source = "script-src 'self' 'sha256-" + support::Base64Encode(digest) + "'";

  std::string expected = pagePolicy(readFrontendFile("orv.html"));
  const std::string consoleSource = "script-src 'self'";
  const std::size_t at = expected.find(consoleSource);
  ASSERT_NE(at, std::string::npos) << "console policy: " << expected;
  expected.replace(at, consoleSource.size(), source);
  EXPECT_EQ(pagePolicy(page), expected);
}

// The service fills the template with request text (the user name comes from the link): every value
// is escaped, sits in element text, and none reaches the script, so the hash holds for every page.
TEST(FrontendLabelsTest, VerificationTemplateKeepsValuesOutOfTheScript) {
  const std::string page = readFrontendFile("verify.html");
  const std::string script = inlineScript(page);
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.find("{{"), std::string::npos);

  std::set<std::string> tags;
  const std::regex tag("\\{\\{([^}]*)\\}\\}");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator(); ++it) {
    tags.insert((*it)[1].str());
  }
  // Plain names only: no unescaped form ({{{x}}}, {{&x}}), no sections, no partials.
  EXPECT_EQ(tags,
            (std::set<std::string>{"ApprovalKey", "Code", "ExpiresIn", "ServerAddr", "ServerID", "TriesLeft", "User"}));

  kainjow::mustache::mustache tmpl(page);
  ASSERT_TRUE(tmpl.is_valid()) << tmpl.error_message();
  const std::string hostile = "x\"><img src=x onerror=alert(1)>'&</script><script>alert(2)</script>:a-b-c.duvo";
  kainjow::mustache::data data;
  data.set("Code", hostile);
  data.set("User", hostile);
  data.set("ServerAddr", hostile);
  data.set("ServerID", hostile);
  data.set("ApprovalKey", hostile);
  data.set("ExpiresIn", "300");
  data.set("TriesLeft", hostile);
  const std::string rendered = tmpl.render(data);
  EXPECT_EQ(inlineScript(rendered), script) << "a value changed the script or added one";
  EXPECT_EQ(rendered.find("<img"), std::string::npos);
  EXPECT_NE(rendered.find("<dd id=\"auth-user\">x&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&apos;&amp;&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(rendered.find("<dd id=\"auth-expires\">300s</dd>"), std::string::npos);
  // The values the script reads from attributes stay inside their quotes.
  EXPECT_NE(rendered.find("data-server-id=\"x&quot;&gt;&lt;img"), std::string::npos);
  EXPECT_NE(rendered.find("data-approval-key=\"x&quot;&gt;&lt;img"), std::string::npos);
  EXPECT_NE(rendered.find("data-tries-left=\"x&quot;&gt;&lt;img"), std::string::npos);
}


TEST(FrontendLabelsTest, RegistrationScriptsUseTheEngineSalts) {
  const std::string script = readFrontendFile("register-identity.js");
  ASSERT_FALSE(script.empty()) << "cmd/orv42/frontend/register-identity.js not readable";
  EXPECT_EQ(scriptConstant(script, "registrationProofSaltPrefix", "register-identity.js"), registrationProofSaltPrefix);
  EXPECT_EQ(scriptConstant(script, "registrationProofSaltVersion", "register-identity.js"), registrationProofSaltVersion);
  // Prefix, upper-case type, identifier, code, formatted index and version, in this order and
  // nothing else; 600000 iterations, 512 bits (proof and local key).
  EXPECT_NE(script.find("salt = encoder.encode(registrationProofSaltPrefix + type.toUpperCase() + \":\" + identifier + "
                        "\":\" + code + \":\" + formattedIndex + \":\" + registrationProofSaltVersion);"),
            std::string::npos);
  EXPECT_NE(script.find("const registrationProofIterations = 600000;"), std::string::npos);
  EXPECT_NE(script.find("iterations: registrationProofIterations }, key, 512)"), std::string::npos);

  const std::string legacy = readFrontendFile("register-server.js");
  ASSERT_FALSE(legacy.empty()) << "cmd/orv42/frontend/register-server.js not readable";
  EXPECT_EQ(scriptConstant(legacy, "legacyProofSaltServerWord", "register-server.js"), legacyProofSaltServerWord);
  EXPECT_EQ(scriptConstant(legacy, "legacyProofSaltUserWord", "register-server.js"), legacyProofSaltUserWord);
  EXPECT_EQ(scriptConstant(legacy, "legacyProofSaltInfix", "register-server.js"), legacyProofSaltInfix);
  EXPECT_EQ(scriptConstant(legacy, "legacyProofSaltSuffix", "register-server.js"), legacyProofSaltSuffix);
  EXPECT_NE(legacy.find("salt = encoder.encode(word + legacyProofSaltInfix + formattedIndex + legacyProofSaltSuffix);"),
            std::string::npos);
  EXPECT_NE(legacy.find("const legacyProofIterations = 600000;"), std::string::npos);
}

// The pages compute the secret check and the proofs' password in one shared script; its label and
// alphabet must be the engine's, or the same secret would show different checks on the pages and in the
// reference vectors. Every page loads it before its own script and keeps no copy of its own.
TEST(FrontendLabelsTest, PagesShareTheEngineSecretText) {
  const std::string shared = readFrontendFile("secret-text.js");
  ASSERT_FALSE(shared.empty()) << "cmd/orv42/frontend/secret-text.js not readable";
  EXPECT_EQ(scriptConstant(shared, "secretCheckLabel", "secret-text.js"), secretCheckLabel);
  EXPECT_EQ(scriptConstant(shared, "secretCheckAlphabet", "secret-text.js"), secretCheckAlphabet);
  // The list of blanks is the service's own, written in when the file is served.
  EXPECT_NE(shared.find("const whiteSpace = new Set([{{WHITE_SPACE}}]);"), std::string::npos);

  const std::pair<std::string, std::string> pages[] = {
      {"orv.html", readFrontendFile("orv.html")},
      {"verify.html", readFrontendFile("verify.html")},
      {"register-identity.html", readFrontendFile("register-identity.html")},
  };
  for (const auto& [name, page] : pages) {
    const std::size_t loaded = page.find("<script src=\"/static/secret-text.js\"");
    EXPECT_NE(loaded, std::string::npos) << name;
    const std::size_t own = std::min(page.find("<script src=\"/static/orv.js\""),
                                     std::min(page.find("<script src=\"/static/register-identity.js\""),
                                              page.find("<script>")));
    EXPECT_LT(loaded, own) << name << " runs its own script before secret-text.js";
    // The pages that derive approval keys load approval-key.js between the two: it uses secret-text.js.
    if (name != "register-identity.html") {
      const std::size_t key = page.find("<script src=\"/static/approval-key.js\"");
      EXPECT_NE(key, std::string::npos) << name;
      EXPECT_LT(loaded, key) << name << " loads approval-key.js before secret-text.js";
      EXPECT_LT(key, own) << name << " runs its own script before approval-key.js";
    }
  }
  const std::pair<std::string, std::string> scripts[] = {
      {"orv.js", readFrontendFile("orv.js")},
      {"verify.html", inlineScript(readFrontendFile("verify.html"))},
      {"register-identity.js", readFrontendFile("register-identity.js")},
  };
  for (const auto& [name, script] : scripts) {
    ASSERT_FALSE(script.empty()) << name;
    EXPECT_EQ(script.find("secretCheckLabel"), std::string::npos) << name << " keeps its own secret check";
    EXPECT_NE(script.find("secretText.password(secret, passphrase)"), std::string::npos) << name;
  }
}

// The server page's template is a copy of the identity page's, byte for byte; the page has no inline
// script (its policy allows only scripts of this service) and its values are escaped text.
TEST(FrontendLabelsTest, RegistrationTemplateIsSharedAndInert) {
  const std::string page = readFrontendFile("register-identity.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(readFrontendFile("register-server.html"), page);
  EXPECT_EQ(pagePolicy(page), pagePolicy(readFrontendFile("orv.html")));
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/static/register-identity.js\""), std::string::npos);

  std::set<std::string> tags;
  const std::regex tag("\\{\\{([^}]*)\\}\\}");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator(); ++it) {
    tags.insert((*it)[1].str());
  }
  // Plain names and sections on the two booleans (the type, a refused token); no unescaped form, no
  // partials.
  for (const std::string& t : tags) {
    EXPECT_TRUE(
        std::regex_match(t, std::regex("[#^/]?(IsServer|TokenRefused)|Code|Type|Identifier|ExpiresIn|TokenProblem")))
        << "{{" << t << "}}";
  }
  kainjow::mustache::mustache tmpl(page);
  ASSERT_TRUE(tmpl.is_valid()) << tmpl.error_message();
  const std::string hostile = "x\"><img src=x onerror=alert(1)>'&</script><script>alert(2)</script>";
  kainjow::mustache::data data;
  data.set("Code", hostile);
  data.set("Type", hostile);
  data.set("Identifier", hostile);
  data.set("TokenProblem", hostile);
  data.set("ExpiresIn", hostile);
  data.set("IsServer", kainjow::mustache::data::type::bool_false);
  for (const auto refused : {kainjow::mustache::data::type::bool_true, kainjow::mustache::data::type::bool_false}) {
    data.set("TokenRefused", refused);
    const std::string rendered = tmpl.render(data);
    EXPECT_EQ(rendered.find("<img"), std::string::npos);
    EXPECT_EQ(rendered.find("<script>"), std::string::npos);
  }
}

}  // namespace
}  // namespace orv42::core
