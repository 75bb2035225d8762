// Tests of the option parser and of durations.
#include "cmd/orv42/options.h"

#include <gtest/gtest.h>

namespace orv42::entry {
namespace {

using namespace std::chrono_literals;

// Receives everything one parse produces. The options write straight into these fields through the
// pointers registered in parse(), and outcome keeps the kind, the message and the arguments left
// over, so a test can check values and result together after the OptionSet is gone.
struct Parsed {
  std::string mode;
  std::int64_t words = 0;
  bool debug = false;
  Duration interval{};
  std::string identity;
  ParseOutcome outcome;
};

// Builds a new OptionSet and a new Parsed on each call, so a switch set by one parse cannot leak
// into the next, even where a test assigns to the same p again. The set holds pointers into p and
// therefore must not outlive this function.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  OptionSet set("orv42");
  set.String("mode", &p.mode, "orv42", "Generation mode");
  set.Int64("words", &p.words, 0, "Word count");
  set.Bool("debug", &p.debug, false, "Debug");
  set.DurationOption("verify-interval", &p.interval, 1h, "Interval");
  set.Value("identity", [&p](std::string_view v) -> support::Status {
    // The callback supplies only the reason. Parse puts the value and the option name in front of
    // it, giving: invalid value "bad" for option --identity: no good.
    if (v == "bad") return support::Fail("no good");
    p.identity = std::string(v);
    return {};
  }, "Identity");
  p.outcome = set.Parse(args);
  return p;
}

TEST(OptionSetTest, AcceptsTheDocumentedForms) {
  // Mixes one and two dashes, and values attached with = or given as the next argument. "user 7"
  // is a single argument, so its space survives. The second --words comes after generate and must
  // not be parsed, which is why words stays 27 and not 3.
  Parsed p = parse({"-mode", "bip39", "--words=27", "--debug", "--verify-interval", "1h30m", "--identity", "user 7",
                    "generate", "--words", "3"});
  ASSERT_EQ(p.outcome.kind, ParseOutcome::Kind::Ok) << p.outcome.message;
  EXPECT_EQ(p.mode, "bip39");
  EXPECT_EQ(p.words, 27);
  EXPECT_TRUE(p.debug);
  EXPECT_EQ(p.interval, 90min);
  EXPECT_EQ(p.identity, "user 7");
  // Everything from the first non-option on belongs to the command.
  EXPECT_EQ(p.outcome.rest, (std::vector<std::string>{"generate", "--words", "3"}));
}

TEST(OptionSetTest, SwitchesTakeOnlyAttachedValuesAndDoubleDashEndsOptions) {
  // An attached empty value counts as a value: --mode= replaces the default "orv42" with "". The
  // first -- is consumed and does not show up in rest, while the --debug after it is passed on
  // untouched.
  Parsed p = parse({"--debug=false", "--mode=", "--", "--debug"});
  ASSERT_EQ(p.outcome.kind, ParseOutcome::Kind::Ok);
  EXPECT_FALSE(p.debug);
  EXPECT_EQ(p.mode, "");
  EXPECT_EQ(p.outcome.rest, std::vector<std::string>{"--debug"});

  p = parse({"--debug", "false"});  // a switch never takes the next argument
  EXPECT_TRUE(p.debug);
  EXPECT_EQ(p.outcome.rest, std::vector<std::string>{"false"});

  p = parse({"--mode", "--debug"});  // a value may start with a dash
  EXPECT_EQ(p.mode, "--debug");
  EXPECT_FALSE(p.debug);

  p = parse({"-", "x"});  // a lone dash is not an option
  EXPECT_EQ(p.outcome.rest, (std::vector<std::string>{"-", "x"}));
  EXPECT_TRUE(parse({}).outcome.rest.empty());
}

TEST(OptionSetTest, ErrorsNameTheOption) {
  // The messages are compared in full, so a change of wording breaks these rows. The 20-digit
  // number is above the 64-bit limit of 9223372036854775807 and gets its own reason, apart from
  // text that is no number. Three dashes or an empty name are syntax errors, not unknown options.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"--deb"}, "unknown option: --deb"},  // no abbreviations
      {{"--mode"}, "option --mode needs a value"},
      {{"--words", "abc"}, "invalid value \"abc\" for option --words: not a decimal integer"},
      {{"--words", "99999999999999999999"}, "invalid value \"99999999999999999999\" for option --words: value out of range"},
      {{"--debug=maybe"}, "invalid value \"maybe\" for option --debug: not a boolean (use true or false)"},
      {{"--verify-interval", "5x"}, "invalid value \"5x\" for option --verify-interval: unknown unit \"x\" in duration \"5x\""},
      {{"--identity", "bad"}, "invalid value \"bad\" for option --identity: no good"},
      {{"---mode", "x"}, "bad option syntax: ---mode"},
      {{"-=x"}, "bad option syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    Parsed p = parse(args);
    EXPECT_EQ(p.outcome.kind, ParseOutcome::Kind::Error) << args.front();
    EXPECT_EQ(p.outcome.message, message);
  }
}

TEST(OptionSetTest, HelpIsRecognisedUnlessDefined) {
  // parse() registers neither help nor h, which the built-in handling depends on. The last
  // spelling shows that an attached value does not turn the request into an error.
  for (const char* arg : {"-help", "--help", "-h", "--h", "-h=1"}) {
    EXPECT_EQ(parse({arg}).outcome.kind, ParseOutcome::Kind::Help) << arg;
  }
}

TEST(OptionSetTest, DefaultsListEveryOptionInOrder) {
  Parsed p;
  OptionSet set("orv42");
  set.String("mode", &p.mode, "orv42", "Generation mode");
  set.Bool("debug", &p.debug, false, "Enable debug output");
  set.DurationOption("verify-interval", &p.interval, 1h, "Interval");
  // The text shows the defaults given at registration, not values parsed later. A string default
  // is quoted, a duration is written in the form of FormatDuration, and a switch that defaults to
  // false shows neither a type word nor a default.
  EXPECT_EQ(set.Defaults(),
            "Usage of orv42:\n"
            "  --mode string\n    \tGeneration mode (default \"orv42\")\n"
            "  --debug\n    \tEnable debug output\n"
            "  --verify-interval duration\n    \tInterval (default 1h0m0s)\n");
}

TEST(DurationTest, ParsesUnitsFractionsAndSigns) {
  // 2562047h is the largest whole number of hours that fits 64-bit nanoseconds:
  // 9223372036854775807 / 3600000000000 is about 2562047.79. That is why 3000000h is among the
  // refused texts below.
  const std::pair<const char*, Duration> cases[] = {
      {"0", 0ns},        {"90s", 90s},       {"30m", 30min},          {"1h30m", 90min},
      {"1.5h", 90min},   {"+5s", 5s},        {"-1m", -1min},          {"2h45m30.5s", 2h + 45min + 30500ms},
      {"100ms", 100ms},  {"10us", 10us},     {"10\u00b5s", 10us},     {"7ns", 7ns},
      {".5s", 500ms},    {"1.s", 1s},        {"0s", 0ns},             {"2562047h", 2562047h},
  };
  for (const auto& [text, want] : cases) {
    support::Result<Duration> d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().message();
    EXPECT_EQ(*d, want) << text;
  }
  // Only a plain zero may go without a unit: "0" parses, but "5" and the tail of "1h30" do not.
  // Units are case-sensitive, spaces are refused, and a number needs a digit on at least one side
  // of its point.
  for (const char* bad : {"", "5", "h", "1x", "1h30", ".s", "1..5s", "-", "3000000h", "1 h", "1H"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

TEST(DurationTest, FormatsLikeItParses) {
  // From one second up, the largest nonzero unit leads and the smaller ones follow even when zero,
  // so 1h gives 1h0m0s. Below a second a single unit carries the fraction: 1500us gives 1.5ms.
  const std::pair<Duration, const char*> cases[] = {
      {1h, "1h0m0s"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {0ns, "0s"}, {-30min, "-30m0s"}, {1500us, "1.5ms"}, {7ns, "7ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

}  // namespace
}  // namespace orv42::entry
