// Fuzz target: the command-line option parser with the program's option table. The input is split at
// NUL bytes into the arguments after the program name. Checks: the command and its arguments are the
// unparsed tail of the line and start at a non-option (or after "--"); every option value kind
// round-trips through its text form (durations, integers, the identity); a refused identity leaves the
// previous one in place.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orv42/options.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using orv42::entry::Duration;
using orv42::entry::FormatDuration;
using orv42::entry::OptionSet;
using orv42::entry::ParseDuration;
using orv42::entry::ParseOutcome;

using orv42::entry::defineOptions;
using orv42::entry::Options;

bool looksLikeOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

void checkParse(const std::vector<std::string>& args) {
  Options o;
  OptionSet set("orv42");
  defineOptions(set, o);
  const ParseOutcome outcome = set.Parse(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::Error:
      FUZZ_CHECK(!outcome.message.empty(), "an option error without a message");
      FUZZ_CHECK(outcome.rest.empty(), "an option error with a command");
      return;
    case ParseOutcome::Kind::Help:
      return;
    case ParseOutcome::Kind::Ok:
      break;
  }
  const std::vector<std::string>& rest = outcome.rest;
  FUZZ_CHECK(rest.size() <= args.size(), "more command words than arguments");
  const std::size_t start = args.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    FUZZ_CHECK(rest[i] == args[start + i], "the command is not the tail of the line: " + rest[i]);
  }
  if (!rest.empty()) {
    FUZZ_CHECK(!looksLikeOption(rest[0]) || (start > 0 && args[start - 1] == "--"),
               "the command starts at an option: " + rest[0]);
  }
  // Only parsed options are reported as set, and each of them is on the line in some form.
  for (const char* name : {"mode", "identity", "words", "verify-interval", "debug"}) {
    if (!set.WasSet(name)) continue;
    bool present = false;
    for (std::size_t i = 0; i < start; ++i) present = present || args[i].find(name) != std::string::npos;
    FUZZ_CHECK(present, std::string("reported as set but not on the line: ") + name);
  }
}

void checkDuration(const std::string& text) {
  const auto parsed = ParseDuration(text);
  if (!parsed) return;
  const std::string formatted = FormatDuration(*parsed);
  const auto again = ParseDuration(formatted);
  FUZZ_CHECK(again.has_value(), "\"" + text + "\" formats as \"" + formatted + "\", which does not parse");
  FUZZ_CHECK(*again == *parsed, "\"" + text + "\" (" + std::to_string(parsed->count()) + "ns) formats as \"" +
                                    formatted + "\", which parses to " + std::to_string(again->count()) + "ns");
}

void checkInteger(const std::string& text) {
  const auto parsed = orv42::support::ParseDecimalInt64(text);
  if (!parsed) return;
  const auto again = orv42::support::ParseDecimalInt64(std::to_string(*parsed));
  FUZZ_CHECK(again.has_value() && *again == *parsed, "integer \"" + text + "\" does not round-trip");
}

void checkIdentity(const std::string& text) {
  orv42::settings::IdentityFlag flag;
  flag.Type = "device";
  flag.Value = 4242;
  if (!flag.Set(text)) {
    FUZZ_CHECK(flag.Type == "device" && flag.Value == 4242, "a refused identity changed the flag: " + text);
    return;
  }
  FUZZ_CHECK(flag.Type == "user" || flag.Type == "device", "identity type " + flag.Type);
  orv42::settings::IdentityFlag again;
  FUZZ_CHECK(again.Set(flag.String()).has_value(), "the identity text is refused: " + flag.String());
  FUZZ_CHECK(again.Type == flag.Type && again.Value == flag.Value, "the identity text changes it: " + flag.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t nul = input.find('\0', pos);
      args.emplace_back(input.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
      if (nul == std::string_view::npos) break;
      pos = nul + 1;
    }
  }
  checkParse(args);
  for (const std::string& arg : args) {
    // Values as they follow "--name=" or stand alone.
    const std::size_t eq = arg.find('=');
    const std::string value = eq == std::string::npos ? arg : arg.substr(eq + 1);
    checkDuration(value);
    checkInteger(value);
    checkIdentity(value);
  }
  return 0;
}
