// Pieces the commands share: the integer rule of the prompts, titles, self-wiping secrets, failing.
#include "internal/orv42/cli/prompt.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "internal/orv42/core/secret_check.h"
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/terminal/banner.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

std::int64_t scanInteger(std::string_view answer, std::int64_t keep) {
  std::size_t pos = 0;
  while (pos < answer.size() && (answer[pos] == ' ' || answer[pos] == '\t')) ++pos;
  const char* first = answer.data() + pos;
  const char* last = answer.data() + answer.size();
  // from_chars takes a minus but not a plus; a plus must be followed by a digit itself, so that
  // "+-5" is no integer.
  if (first != last && *first == '+') {
    ++first;
    if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) return keep;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end == first) return keep;
  return value;
}

std::int64_t askInteger(std::string_view prompt, std::int64_t whenEmpty, std::int64_t whenNoInteger) {
  terminal::WriteRaw("\n");
  terminal::PrintColored(prompt, terminal::ColorYellow);
  const std::string answer = terminal::ReadLine();
  if (answer.empty()) return whenEmpty;
  return scanInteger(answer, whenNoInteger);
}

const std::string& doubleRule() {
  static const std::string* rule = [] {
    auto* text = new std::string;
    for (int i = 0; i < 69; ++i) text->append("═");
    return text;
  }();
  return *rule;
}

void printCommandHeader(std::string_view title) {
  terminal::PrintBanner(runMode());
  terminal::WriteRaw("\n");
  terminal::PrintColored(title, terminal::ColorCyan);
  terminal::WriteRaw("\n" + doubleRule() + "\n\n");
}

support::GenerationMode runMode() {
  return settings::Settings().generationMode == support::ModeName(support::GenerationMode::Orv42)
             ? support::GenerationMode::Orv42
             : support::GenerationMode::Bip39;
}

core::DebugSink debugSink() {
  if (!settings::Settings().debug) return {};
  return [](std::string_view text) { support::WriteStdout(text); };
}

std::string upperMode() {
  std::string mode = settings::Settings().generationMode;
  for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return mode;
}

void failCommand(std::string_view line) {
  terminal::PrintColored(line, terminal::ColorRed);
  terminal::WriteRaw("\n");
  settings::ClearMasterSecret();
  terminal::Reset();
  std::exit(1);
}

void exitOnFailure(const support::Status& flow) {
  if (!flow) failCommand(flow.error().message());
}

SecretText::SecretText(std::string&& text) : m_text(std::move(text)) { crypto::WipeString(text); }

void SecretText::Wipe() { crypto::WipeString(m_text); }

void SecretText::Assign(std::string&& text) {
  crypto::WipeString(m_text);
  m_text = std::move(text);
  crypto::WipeString(text);
}

support::Status askSecretAndPassphrase(SecretText& secret, SecretText& passphrase) {
  terminal::WriteRaw("\n");
  terminal::PrintColored("🔑 Enter your Master Secret: ", terminal::ColorYellow);
  secret.Assign(core::CanonicalSecret(SecretText(terminal::ReadPassword()).str()));
  if (support::Status valid = core::ValidateSecret(secret.str()); !valid) {
    return support::Fail("❌ " + valid.error().message());
  }
  terminal::WriteRaw("\n");
  // The secret was typed twice (at start and here) without echo: a typo in one of them would
  // silently lead to another wallet, so a difference is said out loud before anything is derived.
  if (settings::HasMasterSecret() && !settings::MasterSecretEquals(secret.str())) {
    terminal::PrintColored("⚠️  This master secret differs from the one entered at start; the one just entered is used.\n",
                           terminal::ColorYellow);
  }
  terminal::PrintColored("🔑 Optional passphrase (press Enter to skip): ", terminal::ColorYellow);
  passphrase.Assign(core::CanonicalPassphrase(SecretText(terminal::ReadPassword()).str()));
  // The pages show the same three symbols for the same secret and passphrase: a person can compare
  // faces at a glance.
  terminal::WriteRaw("Secret check: " + core::SecretCheck(secret.str(), passphrase.str()) + "\n");
  return {};
}

}  // namespace orv42::cli
