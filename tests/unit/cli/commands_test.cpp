// Tests of the command flows in-process, fed from a pipe and checked against the golden vectors.
#include "internal/orv42/cli/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/terminal/banner.h"
#include "internal/orv42/terminal/terminal.h"
#include "tests/unit/common/capture.h"
#include "tests/unit/common/json_file.h"

namespace orv42::cli {
namespace {

using orv42::testing::CaptureFd;
using orv42::testing::FeedStdin;

// Has letters and spaces and is longer than 8 characters, so neither the length refusal nor the
// numbers-only one applies. The vector rows used below hold for exactly this text.
const std::string kSecret = "correct horse battery staple";

// A golden row of tests/data/vectors/proof.json.
boost::json::value proofVector(const char* table, std::size_t row) {
  // Boost.JSON's at() throws for an absent table or row, so a wrong name or index ends the test
  // instead of comparing nothing. Returning by value keeps the row usable after the loaded
  // document is gone.
  return orv42::testing::LoadJSON("vectors/proof.json").at(table).at(row);
}

// Copies each field into its own string, because callers pass temporaries that are gone after the
// call.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view w : crypto::SplitFields(text)) out.emplace_back(w);
  return out;
}

std::string rule() {
  std::string out;
  // The character takes three bytes in UTF-8, so it is appended as a string; the finished line is
  // 69 columns wide but 207 bytes long.
  for (int i = 0; i < 69; ++i) out += "═";
  return out;
}

// What the banner and a command's title print before the command's own output.
std::string headerOf(const std::string& title) {
  CaptureFd capture(1);
  // The banner follows the run settings at the moment of the call, so the generation mode must be
  // the same here as when the command under test ran.
  terminal::PrintBanner(runMode());
  return capture.Finish() + "\n" + title + "\n" + rule() + "\n\n";
}

// Run settings and terminal state are shared by the whole process, so they are put back both
// before and after each test. Without that, a mode or colour set by one test would change the text
// the next one compares.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    settings::Settings() = settings::RunSettings{};
    // Turns colours off. The tests that compare whole outputs expect text without escape
    // sequences; the colour test calls InitWith again for itself.
    terminal::InitWith(false, nullptr);
  }

  // Runs the flow with standard input fed from `input` and returns what it wrote.
  template <typename F>
  static std::string run(const std::string& input, F&& flow) {
    // Both redirections must be in place before the flow starts. GoogleTest also reports to
    // standard output, so checks belong after run() has returned, otherwise their messages would
    // end up in the captured text.
    FeedStdin feed(input);
    CaptureFd capture(1);
    flow();
    return capture.Finish();
  }
};

// ---------------------------------------------------------------------------------------------
// Identity flows

TEST_F(CommandsTest, IdentityFlowsRefuseBadIndicesAndSecrets) {
  enum class Flow { User, Device };
  struct Case {
    Flow flow;
    std::int64_t index;
    std::string input;
    std::string error;
  };
  // Index 0 makes the flow ask, while other values are judged as they stand: -5 is refused without
  // a prompt. A typed "letters" counts as 0, but a typed 12 is quoted as 12. The limits are tried
  // one step outside: 1000 for users, 999 and 10000000 for devices. "seven77" has 7 characters,
  // one too few; "12345678" is long enough and fails only for having no letters. In the last row
  // the empty first line accepts the default device ID, so the secret is reached.
  const Case cases[] = {
      {Flow::User, 0, "0\n", "❌ Invalid user index: 0 (must be 1-999)"},
      {Flow::User, 0, "letters\n", "❌ Invalid user index: 0 (must be 1-999)"},
      {Flow::User, 1000, "", "❌ Invalid user index: 1000 (must be 1-999)"},
      {Flow::User, -5, "", "❌ Invalid user index: -5 (must be 1-999)"},
      {Flow::Device, 999, "", "❌ Invalid device ID: 999 (must be 1000-9999999)"},
      {Flow::Device, 10000000, "", "❌ Invalid device ID: 10000000 (must be 1000-9999999)"},
      {Flow::Device, 0, "12\n", "❌ Invalid device ID: 12 (must be 1000-9999999)"},
      {Flow::User, 7, "seven77\n", "❌ secret must be at least 8 characters"},
      {Flow::User, 7, "", "❌ secret must be at least 8 characters"},
      {Flow::Device, 0, "\n12345678\n", "❌ secret cannot be numbers only - please include letters or symbols"},
  };
  for (const Case& c : cases) {
    support::Status result;
    const std::string out =
        run(c.input, [&] { result = c.flow == Flow::User ? runUserGenerate(c.index) : runDeviceGenerate(c.index); });
    // Fatal, because the next line reads the error, which exists only when the flow was refused.
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().message(), c.error);
    // The progress lines of a successful run contain this word, so its absence shows that the
    // refusal came before the work began.
    EXPECT_EQ(out.find("Deriving"), std::string::npos) << "nothing is derived after a refusal";
  }
}

TEST_F(CommandsTest, IndexPromptsOfTheFlows) {
  // An index of 0 makes each flow ask; an empty answer gives the default.
  support::Status result;
  std::string out = run("", [&] { result = runUserGenerate(0); });
  // Position 0, not just presence: the prompt must be the first thing the flow prints, with no
  // banner before it.
  EXPECT_EQ(out.find("\n📛 User Identity Index (default 1, range 1-999): "), 0u);
  // Overwrites the result of the user run, so the error message checked below belongs to the
  // device run alone.
  out = run("", [&] { result = runDeviceGenerate(0); });
  EXPECT_EQ(out.find("\n📟 Device ID (default 1000, range 1000-9999999): "), 0u);
  EXPECT_EQ(result.error().message(), "❌ secret must be at least 8 characters");  // 1000 passed the range check
}

TEST_F(CommandsTest, UserAndDeviceComeFromTheGoldenBaseMnemonic) {
  const boost::json::value base = proofVector("base_mnemonic_from_proof", 0);
  // Ties the vectors to kSecret. If the rows were reordered or regenerated from another secret,
  // the test would stop here rather than fail later on a puzzling identity.
  ASSERT_EQ(orv42::testing::Str(proofVector("purpose_proof", 0), "secret"), kSecret);
  const std::vector<std::string> words = split(orv42::testing::Str(base, "mnemonic"));

  // The expected identity is derived straight from the vector's words, while the flow starts from
  // the typed secret. Equal results show that the flow reached the same base mnemonic.
  auto user = core::DeriveIdentityFromMnemonic(words, 7);
  ASSERT_TRUE(user);
  support::Status result;
  // The second newline is the empty answer to the passphrase prompt.
  std::string out = run(kSecret + "\n\n", [&] { result = runUserGenerate(7); });
  ASSERT_TRUE(result) << result.error().message();
  // Comparing the whole output also fixes the order of the steps: secret check, proof, base
  // mnemonic, identity. The user index is padded to three digits, so 7 shows as #007.
  EXPECT_EQ(out,
            "\n🔑 Enter your Master Secret: "
            "\n🔑 Optional passphrase (press Enter to skip): "
            "Secret check: MCA\n"  // the pages' check of the same secret and passphrase
            "\n🔐 Deriving proof... \n📝 Deriving base mnemonic from proof... "
            "\n👤 Deriving User Identity #007 from mnemonic... "
            "\n" +
                rule() + "\n✅ YOUR USER IDENTITY\n" + rule() +
                "\n\n"
                "   User Index:  #007\n"
                "   Mode:  [ORV-42]\n\n"
                "   📛 Full Name:        " +
                user->FullName +
                "\n"
                "   🆔 User Identity:    " +
                user->UserIdentity +
                "\n"
                "   🔍 Fingerprint:      " +
                user->Fingerprint +
                "\n"
                "   🔐 Full Fingerprint: " +
                user->FullFP +
                "\n"
                "\n" +
                rule() +
                "\n\n"
                "💡 This is your USER identity - safe to share.\n"
                "⚠️  NEVER share your Master Secret or Passphrase!\n"
                "💡 User #007 is deterministic — same secret = same identity\n\n");

  // A device of the same secret comes from the same base mnemonic, and the tag follows the mode.
  settings::Settings().generationMode = "bip39";
  // Uses the same words as the user above; only the index differs, and changing the mode must
  // affect the printed tag, not the derivation.
  auto device = core::DeriveIdentityFromMnemonic(words, 1000);
  ASSERT_TRUE(device);
  out = run(kSecret + "\n\n", [&] { result = runDeviceGenerate(1000); });
  ASSERT_TRUE(result) << result.error().message();
  // Device IDs are padded to seven digits, so 1000 shows as 0001000. The comparison starts after
  // this progress line, as the steps before it were compared in the user run.
  const std::size_t block = out.find("📱 Deriving Device Identity #0001000 from mnemonic... \n");
  ASSERT_NE(block, std::string::npos) << out;
  // The offset is the marker's length in bytes, so the literal here must stay identical to the one
  // searched for above.
  EXPECT_EQ(out.substr(block + std::string("📱 Deriving Device Identity #0001000 from mnemonic... \n").size()),
            rule() + "\n✅ YOUR DEVICE IDENTITY\n" + rule() +
                "\n\n"
                "   Device ID:  0001000\n"
                "   Mode:  [BIP-39]\n\n"
                "   📟 Device Name:     " +
                device->FullName +
                "\n"
                "   🌐 Device FQDN:     " +
                device->UserIdentity +
                "\n"
                "   🔍 Fingerprint:     " +
                device->Fingerprint +
                "\n"
                "   🔐 Full Fingerprint: " +
                device->FullFP +
                "\n"
                "\n" +
                rule() +
                "\n\n"
                "💡 This is your DEVICE identity - safe to share for device authentication.\n"
                "⚠️  NEVER share your Master Secret or Passphrase!\n"
                "💡 Device ID 0001000 is deterministic — same secret = same device name\n\n");
}

TEST_F(CommandsTest, ThePassphraseChangesTheIdentity) {
  const std::vector<std::string> withPassphrase =
      split(orv42::testing::Str(proofVector("base_mnemonic_from_proof", 1), "mnemonic"));
  // The two tables are not numbered alike: row 1 of the mnemonics goes with row 2 of the proofs,
  // because proof row 1 is the wallet proof. This check guards that pairing.
  ASSERT_EQ(orv42::testing::Str(proofVector("purpose_proof", 2), "passphrase"), "TREZOR");
  auto expected = core::DeriveIdentityFromMnemonic(withPassphrase, 1);
  ASSERT_TRUE(expected);
  support::Status result;
  const std::string out = run(kSecret + "\nTREZOR\n", [&] { result = runUserGenerate(1); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(out.find("   🆔 User Identity:    " + expected->UserIdentity + "\n"), std::string::npos) << out;
}

TEST_F(CommandsTest, IdentityBlocksWithColour) {
  terminal::InitWith(true, "xterm");
  // Filled in by hand, since the display function only formats what it is given and nothing has to
  // be derived.
  core::DUVOIdentity identity;
  identity.IdentityIndex = 42;
  identity.FullName = "Ann.Bee";
  identity.UserIdentity = "ann.bee:cat-dog.duvo";
  identity.Fingerprint = "cat-dog";
  identity.FullFP = "cat-dog-eel-fox-gnu";
  const std::string out = run("", [&] { displayUserIdentity(identity); });
  // Headings and labels reset the colour before the line ends and leave the value uncoloured,
  // whereas the notes below them reset it after the newline. The expected strings keep that
  // difference.
  EXPECT_NE(out.find("\033[38;5;46m✅ YOUR USER IDENTITY\033[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   \033[38;5;51mUser Index:\033[0m  #042\n"), std::string::npos);
  EXPECT_NE(out.find("\033[38;5;196m⚠️  NEVER share your Master Secret or Passphrase!\n\033[0m"),
            std::string::npos);
  EXPECT_NE(out.find("\033[38;5;51m💡 User #042 is deterministic — same secret = same identity\n\033[0m"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Wallet

struct WalletRun {
  support::Status result;
  std::string out;
};

// The wallet command takes no arguments: mode and word count reach it through the run settings.
class WalletTest : public CommandsTest {
 protected:
  // Sets both settings on every call, so one test can run several wallets without a reset between
  // them. A word count below 1 makes the command ask.
  WalletRun wallet(const std::string& mode, std::int64_t words, const std::string& input) {
    settings::Settings().generationMode = mode;
    settings::Settings().walletWordCount = words;
    WalletRun r;
    r.out = run(input, [&] { r.result = runWallet(); });
    return r;
  }
  // The wallet words the engine makes from the golden wallet proof of kSecret.
  static std::vector<std::string> goldenWords(const std::string& mode, std::int64_t count) {
    const boost::json::value row = proofVector("purpose_proof", 1);
    // GoogleTest's fatal ASSERT macros work only in functions returning void, so this helper,
    // which returns words, uses EXPECT.
    EXPECT_EQ(orv42::testing::Str(row, "purpose"), "wallet");
    auto entropy = support::HexDecode(orv42::testing::Str(row, "proof_hex"));
    // Both schemes start from the same entropy, so a difference between their words comes from the
    // derivation alone. Any mode other than "orv42" takes the BIP-39 branch.
    auto mnemonic = mode == "orv42" ? core::DeriveMnemonicFromEntropy(*entropy, count)
                                    : core::DeriveBIP39MnemonicFromEntropy(*entropy, count);
    EXPECT_TRUE(mnemonic);
    return split(*mnemonic);
  }
};

TEST_F(WalletTest, WordCountsFromTheOptionThePromptAndTheDefaults) {
  struct Case {
    std::string mode;
    std::int64_t option;
    std::string answer;  // to the count prompt, when it is asked
    std::int64_t count;
  };
  // An empty answer or one that is no number gives the mode's default, 27 or 24. "9 words" is read
  // as 9 from its leading digits, and option -4 asks just as 0 does. An option of 18 or 20 skips
  // the prompt, so its answer is empty: an extra line there would be taken as the secret.
  const Case cases[] = {
      {"orv42", 0, "\n", 27},    {"bip39", 0, "\n", 24}, {"orv42", 0, "12\n", 12}, {"bip39", 0, "12\n", 12},
      {"orv42", 0, "ten\n", 27}, {"orv42", 18, "", 18},  {"orv42", 20, "", 20},    {"orv42", -4, "9 words\n", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " option " + std::to_string(c.option) + " answer " + c.answer);
    const WalletRun r = wallet(c.mode, c.option, c.answer + kSecret + "\n\n");
    ASSERT_TRUE(r.result) << r.result.error().message();
    const std::string countPrompt = "📏 Word count (default " + std::string(c.mode == "orv42" ? "27" : "24") + "): ";
    // Checks both directions: the prompt appears when the option is below 1 and stays away
    // otherwise.
    EXPECT_EQ(r.out.find(countPrompt) != std::string::npos, c.option < 1);
    EXPECT_NE(
        r.out.find("\n" + rule() + "\n💰 WALLET MNEMONIC (" + std::to_string(c.count) + " words)\n" + rule() + "\n\n"),
        std::string::npos);
    // Every word shows up in its batch, at its position, and the display ran all batches.
    const std::vector<std::string> words = goldenWords(c.mode, c.count);
    ASSERT_EQ(words.size(), static_cast<std::size_t>(c.count));
    for (std::size_t i = 0; i < words.size(); ++i) {
      char cell[64];
      // The position is right-aligned in 3 columns and the word padded to 15, so a word is found
      // only together with its own number: word 1 begins with "  1. ".
      std::snprintf(cell, sizeof cell, "%3zu. %-15s  ", i + 1, words[i].c_str());
      EXPECT_NE(r.out.find(cell), std::string::npos) << cell;
    }
    // Words are shown three at a time and the number of batches is rounded up: 20 words give 22 /
    // 3 = 7, so the last heading reads "Batch 7/7".
    EXPECT_NE(r.out.find("Batch " + std::to_string((c.count + 2) / 3) + "/" + std::to_string((c.count + 2) / 3)),
              std::string::npos);
    // With an empty passphrase the storage note is the very last line; a passphrase adds a
    // reminder after it.
    EXPECT_TRUE(
        r.out.ends_with("✅ Screen cleared - memory zeroed\n\n✅ Done. Memory zeroed.\n"
                        "💡 Store this securely for wallet recovery.\n"));
  }
}

TEST_F(WalletTest, TheModeDecidesTheDerivation) {
  const WalletRun own = wallet("orv42", 12, kSecret + "\n\n");
  const WalletRun bip = wallet("bip39", 12, kSecret + "\n\n");
  ASSERT_TRUE(own.result && bip.result);
  EXPECT_NE(own.out.find("💰 Deriving wallet mnemonic... "), std::string::npos);
  EXPECT_NE(bip.out.find("💰 Deriving BIP-39 wallet mnemonic... "), std::string::npos);
  // Checks the expected words themselves: the BIP-39 set must carry a valid checksum and differ
  // from the other scheme's set of equal length.
  EXPECT_TRUE(core::VerifyBIP39Checksum(goldenWords("bip39", 12)));
  EXPECT_NE(goldenWords("orv42", 12), goldenWords("bip39", 12));
  EXPECT_NE(bip.out.find("[BIP-39] - Batch 1/4"), std::string::npos);
}

TEST_F(WalletTest, RefusalsEndTheCommandWithTheirLine) {
  struct Case {
    std::string mode;
    std::int64_t option;
    std::string input;
    std::string error;
  };
  // A count of 20 is refused here although the other mode accepts it. A typed -3 is kept and
  // refused, unlike a negative option, which leads to the prompt. 100001 is one above the limit,
  // and the ten digits of the last row pass the length check but contain no letter.
  const Case cases[] = {
      {"bip39", 20, kSecret + "\n\n", "❌ Failed to derive wallet: invalid BIP39 word count: 20 (must be 12 or 24)"},
      {"bip39", 0, "9\n" + kSecret + "\n\n",
       "❌ Failed to derive wallet: invalid BIP39 word count: 9 (must be 12 or 24)"},
      {"orv42", 0, "-3\n" + kSecret + "\n\n",
       "❌ Failed to derive wallet: invalid word count: -3 (must be between 0 and 100000)"},
      {"orv42", 100001, kSecret + "\n\n",
       "❌ Failed to derive wallet: invalid word count: 100001 (must be between 0 and 100000)"},
      {"orv42", 27, "short\n", "❌ secret must be at least 8 characters"},
      {"bip39", 24, "0123456789\n", "❌ secret cannot be numbers only - please include letters or symbols"},
  };
  for (const Case& c : cases) {
    const WalletRun r = wallet(c.mode, c.option, c.input);
    ASSERT_FALSE(r.result) << c.input;
    EXPECT_EQ(r.result.error().message(), c.error);
    // This text heads the display of words, so its absence shows that the display never started.
    EXPECT_EQ(r.out.find("YOUR MNEMONIC"), std::string::npos) << "no words are shown after a refusal";
  }
}

TEST_F(WalletTest, ZeroWordsShowAnEmptyDisplay) {
  // Zero words can be requested only at the prompt, because an option of 0 means "ask". The typed
  // 0 must be kept and not replaced by the default of 27.
  const WalletRun r = wallet("orv42", 0, "0\n" + kSecret + "\n\n");
  ASSERT_TRUE(r.result);
  EXPECT_NE(r.out.find("💰 WALLET MNEMONIC (0 words)\n"), std::string::npos);
  // With no words there are no batches and hence no batch heading, yet the closing lines are still
  // printed.
  EXPECT_EQ(r.out.find("YOUR MNEMONIC"), std::string::npos);
  EXPECT_NE(r.out.find("✅ Screen cleared - memory zeroed\n"), std::string::npos);
}

TEST_F(WalletTest, APassphraseChangesTheWordsAndIsRemindedOf) {
  const WalletRun plain = wallet("orv42", 9, kSecret + "\n\n");
  const WalletRun salted = wallet("orv42", 9, kSecret + "\nextra words\n");
  ASSERT_TRUE(plain.result && salted.result);
  const std::string reminder = "⚠️  You used a passphrase - you MUST remember it!\n";
  EXPECT_EQ(plain.out.find(reminder), std::string::npos);
  EXPECT_TRUE(salted.out.ends_with(reminder));
  // The vector row was made without a passphrase, so its first word must appear in the plain run.
  const std::string firstRow = "  1. " + goldenWords("orv42", 9)[0];
  EXPECT_NE(plain.out.find(firstRow), std::string::npos);
  // Starts at the first batch, so a difference printed before the words cannot satisfy the check.
  // If the heading were not found, substr would throw instead of comparing two empty strings.
  auto batchOf = [](const std::string& out) { return out.substr(out.find("Batch 1/3"), 600); };
  EXPECT_NE(batchOf(plain.out), batchOf(salted.out));
}

// ---------------------------------------------------------------------------------------------
// Verify and validate

TEST_F(CommandsTest, VerifyChecksCountWordsAndChecksum) {
  struct Case {
    std::string input;
    std::string error;    // empty: valid
    std::string success;  // what follows the header and the prompt when valid
  };
  const std::string bip12 = "NOW TIMBER PRICE POEM SOUL SURROUND GRIEF DRESS CLUSTER CAUSE IMPROVE PUPPY";
  const std::string bip24 =
      "step machine monitor melt visual peanut base track price junk talk face need twelve funny rude slim offer "
      "parrot frost maple ranch arrive such";
  const std::string own9 = "unique rifle gather put dice light over panda south";
  // The accepted counts are the multiples of 9 up to 99, plus 12 and 24 for BIP-39.
  const std::string kVerifyCounts =
      " (verify takes 9, 18, 27, 36, 45, 54, 63, 72, 81, 90 or 99 words in mode orv42; 12 or 24 in bip39)";
  std::string own99;
  // Eleven times nine words gives 99, the largest count accepted. The trailing space also shows
  // that extra blanks do no harm.
  for (int i = 0; i < 11; ++i) own99 += own9 + " ";
  // Twelve known words in an accepted number, so nothing but the checksum can be wrong with them.
  std::string abandon12;
  for (int i = 0; i < 12; ++i) abandon12 += "abandon ";
  // %N stands for the word count and is filled in for each case. Only the BIP-39 report has a
  // checksum line.
  const std::string bipValid =
      "\n📋 Detected mode: BIP39\n\n✅ Valid mnemonic!\n   Word Count:  %N\n   Mode:        BIP39\n"
      "   Checksum:    ✓ Valid\n";
  const std::string ownValid =
      "\n📋 Detected mode: ORV42\n\n✅ Valid mnemonic!\n   Word Count:  %N\n   Mode:        ORV42\n";
  // The template is taken by value, so each case fills in its own copy.
  auto with = [](std::string text, int n) { return text.replace(text.find("%N"), 2, std::to_string(n)); };
  // Ten and thirteen words are refused for their count. The "Xyzzy" line has nine words, so it
  // passes that check and fails on the words themselves, which are listed by position counted from
  // 1 and spelled as typed.
  const Case cases[] = {
      {"  " + bip12 + "  \n", "", with(bipValid, 12)},  // upper case is accepted
      {bip24 + "\n", "", with(bipValid, 24)},
      {own9 + "\n", "", with(ownValid, 9)},
      {own9 + " " + own9 + "\n", "", with(ownValid, 18)},
      {own99 + "\n", "", with(ownValid, 99)},
      {abandon12 + "\n", "❌ Invalid BIP39 checksum", ""},
      {"\n", "❌ No words entered", ""},
      {"", "❌ No words entered", ""},
      {"   \t \n", "❌ No words entered", ""},
      // The refusal names the counts verify takes: a 13-word wallet is made by the wallet command.
      {own9 + " extra\n", "❌ Invalid word count: 10" + kVerifyCounts, ""},
      {bip12 + " abandon\n", "❌ Invalid word count: 13" + kVerifyCounts, ""},
      {"abandon Xyzzy abandon abandon Plugh abandon abandon abandon abandon\n", "❌ Invalid words: 2:Xyzzy, 5:Plugh",
       ""},
  };
  for (const Case& c : cases) {
    support::Status result;
    const std::string out = run(c.input, [&] { result = runVerify(); });
    // Built after the flow has finished, since headerOf captures standard output itself.
    const std::string header = headerOf("🔍 VERIFY MNEMONIC") + "📝 Enter mnemonic to verify: ";
    // Must hold before the header is cut off below; for refusals it is the only check made on the
    // output.
    ASSERT_TRUE(out.starts_with(header)) << out;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.input << ": " << result.error().message();
      EXPECT_EQ(out.substr(header.size()), c.success);
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(CommandsTest, TheModeTextOfTheRunSettingsPicksTheBanner) {
  struct Case {
    const char* setting;
    support::GenerationMode mode;
    const char* banner;  // golden file in tests/data/terminal
  };
  const Case cases[] = {
      {"orv42", support::GenerationMode::Orv42, "banner-orv42-plain.txt"},
      {"bip39", support::GenerationMode::Bip39, "banner-bip39-plain.txt"},
      // Only the exact name selects the own scheme.
      {"ORV42", support::GenerationMode::Bip39, "banner-other-plain.txt"},
  };
  for (const Case& c : cases) {
    settings::Settings().generationMode = c.setting;
    EXPECT_EQ(runMode(), c.mode) << c.setting;
    // Binary mode keeps the bytes as stored, with no newline translation before the exact
    // comparison.
    std::ifstream in(std::string(ORV42_SOURCE_DIR "/tests/data/terminal/") + c.banner, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    // A file that cannot be opened reads as empty, so this names the file instead of leaving a
    // confusing banner mismatch.
    ASSERT_FALSE(golden.str().empty()) << c.banner;
    const std::string out = run("", [] { printCommandHeader("T"); });
    // Compares with the stored file rather than headerOf, which prints its banner through the same
    // function and so could not reveal a change in it.
    EXPECT_EQ(out, golden.str() + "\nT\n" + rule() + "\n\n") << c.setting;
  }
}

TEST_F(CommandsTest, DebugSendsTheChecksumTraceToStandardOutput) {
  // Twelve words of 11 bits make 132 bits: 128 of entropy and 4 of checksum. Hence only the upper
  // half of the hash's first byte counts, the 3 of 0x37.
  std::string abandon12;
  for (int i = 0; i < 12; ++i) abandon12 += "abandon ";
  // The same input runs with tracing off and then on, so the setting is the only difference
  // between the two outputs.
  for (bool debug : {false, true}) {
    settings::Settings().debug = debug;
    support::Status result;
    const std::string out = run(abandon12 + "\n", [&] { result = runVerify(); });
    ASSERT_FALSE(result);
    // SHA-256 of 16 zero bytes starts with 0x37: checksum 3, where "abandon" carries 0.
    EXPECT_EQ(out.find("[DEBUG] Checksum verification: expected=03, actual=00\n") != std::string::npos, debug) << out;
    // Wider than the check above: with debug off, no trace line of any kind may appear.
    EXPECT_EQ(out.find("[DEBUG]") != std::string::npos, debug) << out;
  }
}

TEST_F(CommandsTest, ValidateReportsTheWordListSize) {
  const std::string out = run("", [] { handleValidate(); });
  // Both the command and headerOf use the settings left by the fixture's reset, so their banners
  // agree; the rest of the text is compared exactly.
  EXPECT_EQ(out, headerOf("📊 STATISTICAL VALIDATION") +
                     "This test generates 10,000 mnemonics and analyzes distribution.\n\n"
                     "Running validation... \n"
                     "   Wordlist size: 2048 words\n"
                     "   Statistical validation placeholder.\n\n"
                     "✅ Validation check complete\n");
}

}  // namespace
}  // namespace orv42::cli
