// Pieces the commands share: the integer rule of the prompts, titles, self-wiping secrets, failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/orv42/core/bip39.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/generation_mode.h"

namespace orv42::cli {

// The integer at the start of an answer: optional blanks, an optional sign, decimal digits;
// whatever follows is ignored ("12abc" gives 12). When no integer can be read there (an empty
// answer, letters first, a lone sign, a number outside the signed 64-bit range) the result is
// `keep`, the value the prompt had before.
std::int64_t scanInteger(std::string_view answer, std::int64_t keep);

// An empty line, the prompt in yellow, one line read: `whenEmpty` for an empty answer, otherwise
// scanInteger of the answer with `whenNoInteger` kept.
std::int64_t askInteger(std::string_view prompt, std::int64_t whenEmpty, std::int64_t whenNoInteger);

// 69 "═" characters, without a newline.
const std::string& doubleRule();

// The banner, an empty line, the title in cyan, a newline, a rule and an empty line.
void printCommandHeader(std::string_view title);

// The generation mode in upper case ("ORV42" or "BIP39"), for titles.
std::string upperMode();

// The generation mode of the run settings: the own scheme for the --mode text "orv42", BIP-39 for
// anything else (the entry accepts only the two names).
support::GenerationMode runMode();

// Where the BIP-39 debug trace goes: standard output with --debug, nowhere without.
core::DebugSink debugSink();

// A command's error: the line in red and a newline, then the stored master secret is wiped, the
// terminal restored and the process ended with status 1.
[[noreturn]] void failCommand(std::string_view line);
// failCommand with the error's message when the flow failed; nothing otherwise.
void exitOnFailure(const support::Status& flow);

// A text holding secret material; overwritten with zero bytes when it goes out of scope or when
// Wipe is called.
class SecretText {
 public:
  SecretText() = default;
  // Takes the text over and wipes what a move leaves behind in the source (short texts are
  // copied, not moved, out of the source's own buffer).
  explicit SecretText(std::string&& text);
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Wipe(); }

  // Replaces the text, wiping the old one and what a move leaves behind in the source.
  void Assign(std::string&& text);
  const std::string& str() const { return m_text; }
  bool empty() const { return m_text.empty(); }
  void Wipe();

 private:
  std::string m_text;
};

// Asks for the master secret (refused with "❌ " and the rule's message when ValidateSecret
// refuses it) and then for the optional passphrase, both read without echo.
support::Status askSecretAndPassphrase(SecretText& secret, SecretText& passphrase);

}  // namespace orv42::cli
