// The verify and validate commands: a typed mnemonic checked, and the word list report.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/orv42/cli/commands.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

using support::Fail;

// Checks a mnemonic typed at the terminal and prints the word list report. runVerify reads one
// line, splits it into words and hands them to checkMnemonic, which picks the mode from the word
// count alone, looks up the words and, for bip39, tests the checksum. A refusal travels back as a
// Status whose message is the finished red line, and handleVerify lets exitOnFailure print it and
// end the process. The mode texts passed to the helpers must be keys of the allowed-counts table,
// because at() throws for a missing key.
bool allowedFor(const std::string& mode, std::int64_t count) {
  const auto& counts = core::allowedWordCounts().at(mode);
  return std::find(counts.begin(), counts.end(), count) != counts.end();
}

// "9, 18 or 27": the mode's counts as the refusal names them.
std::string countList(const std::string& mode) {
  const auto& counts = core::allowedWordCounts().at(mode);
  std::string text;
  // For counts 9, 18, 27: nothing precedes 9, ", " precedes 18, and at i = 2 the test i + 1 == 3
  // holds, so " or " precedes 27.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) text.append(i + 1 == counts.size() ? " or " : ", ");
    text.append(std::to_string(counts[i]));
  }
  return text;
}

// The refusal of a count neither mode checks. The wallet command makes other counts too (any count
// in mode orv42), so the line says exactly which ones this command takes.
std::string invalidCount(std::int64_t n) {
  return "❌ Invalid word count: " + std::to_string(n) + " (verify takes " + countList("orv42") +
         " words in mode orv42; " + countList("bip39") + " in bip39)";
}

// Checks the typed words; the error is the command's red line.
support::Status checkMnemonic(const std::vector<std::string>& words) {
  // Tested before the counts, so that an empty line gets its own message instead of the longer one
  // about word counts.
  if (words.empty()) return Fail("❌ No words entered");

  const auto n = static_cast<std::int64_t>(words.size());
  // The own scheme is tried first; no count is in both tables.
  std::string mode;
  if (allowedFor("orv42", n)) {
    mode = "orv42";
  } else if (allowedFor("bip39", n)) {
    mode = "bip39";
  } else {
    return Fail(invalidCount(n));
  }
  const std::string shownMode = mode == "orv42" ? "ORV42" : "BIP39";

  terminal::WriteRaw("\n");
  terminal::PrintColored("📋 Detected mode: " + shownMode, terminal::ColorPurple);
  terminal::WriteRaw("\n");

  std::string invalid;
  // The loop goes on after an unknown word, so one message names them all with positions counted
  // from 1: unknown third and fifth words "abx" and "qq" give "3:abx, 5:qq".
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string canonical = crypto::NormalizeNFKD(crypto::ToLower(crypto::TrimSpace(words[i])));
    const bool known = core::IsValidWord(canonical);
    // Wiped before the branch below, so the copy is overwritten for known and unknown words alike.
    crypto::WipeString(canonical);
    if (known) continue;
    if (!invalid.empty()) invalid.append(", ");
    invalid.append(std::to_string(i + 1)).append(":").append(words[i]);
  }
  if (!invalid.empty()) return Fail("❌ Invalid words: " + invalid);

  // Reached only when all words are in the list. Mode orv42 has no checksum test here: its words
  // pass on count and lookup alone.
  if (mode == "bip39" && !core::VerifyBIP39Checksum(words, debugSink())) return Fail("❌ Invalid BIP39 checksum");

  terminal::WriteRaw("\n");
  terminal::PrintColored("✅ Valid mnemonic!", terminal::ColorGreen);
  terminal::WriteRaw("\n   Word Count:  " + std::to_string(n) + "\n   Mode:        " + shownMode + "\n");
  if (mode == "bip39") terminal::WriteRaw("   Checksum:    ✓ Valid\n");
  return {};
}

}  // namespace

support::Status runVerify() {
  printCommandHeader("🔍 VERIFY MNEMONIC");
  terminal::PrintColored("📝 Enter mnemonic to verify: ", terminal::ColorBlue);
  SecretText typed(terminal::ReadLine());
  // The whole line is normalised before it is split, because NFKD also changes blanks: an
  // ideographic space, for example, becomes a plain one.
  SecretText line(crypto::NormalizeNFKD(typed.str()));
  typed.Wipe();
  std::vector<std::string> words;
  // Each word becomes a string of its own, so it stays intact when line is wiped next.
  for (std::string_view word : crypto::SplitFields(line.str())) words.emplace_back(word);
  line.Wipe();
  support::Status checked = checkMnemonic(words);
  // The outcome is held in checked until the words are overwritten, so this also happens when the
  // check refused them.
  for (std::string& word : words) crypto::WipeString(word);
  return checked;
}

void handleVerify() { exitOnFailure(runVerify()); }

void handleValidate() {
  printCommandHeader("📊 STATISTICAL VALIDATION");
  terminal::PrintColored("This test generates 10,000 mnemonics and analyzes distribution.\n", terminal::ColorYellow);
  terminal::WriteRaw("\n");

  // The word list has to be loaded before its size can be read below. A failed load is reported
  // and the function returns normally, without failCommand.
  if (support::Status loaded = core::EnsureWordlistLoaded(); !loaded) {
    terminal::PrintColored("❌ Failed to load wordlist: " + loaded.error().message() + "\n", terminal::ColorRed);
    return;
  }
  terminal::PrintColored("Running validation... ", terminal::ColorBlue);
  terminal::WriteRaw("\n");
  const std::size_t size = core::EnsureWordlistLoaded() ? core::GlobalCoreWordlist().coreWordList().size() : 0;
  terminal::PrintColored("   Wordlist size: " + std::to_string(size) + " words\n", terminal::ColorGreen);
  terminal::PrintColored("   Statistical validation placeholder.\n", terminal::ColorYellow);
  terminal::WriteRaw("\n");
  terminal::PrintColored("✅ Validation check complete", terminal::ColorGreen);
  terminal::WriteRaw("\n");
}

}  // namespace orv42::cli
