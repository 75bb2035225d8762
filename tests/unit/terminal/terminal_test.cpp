// Tests of the colour decision, escape stripping, screen control and line input.
#include "internal/orv42/terminal/terminal.h"

#include <gtest/gtest.h>

#include "tests/unit/common/capture.h"

namespace orv42::terminal {
namespace {

using orv42::testing::CaptureFd;
using orv42::testing::FeedStdin;

class TerminalTest : public ::testing::Test {
 protected:
  // Several tests here switch colour on, and that setting would otherwise carry over into the next
  // test.
  void TearDown() override { InitWith(false, nullptr); }
  template <typename F>
  std::string stdoutOf(F&& f) {
    // Captures just what f writes: the capture starts right before the call and is finished before
    // the caller compares, so messages of the test framework stay out of it.
    CaptureFd capture(1);
    f();
    return capture.Finish();
  }
};

TEST_F(TerminalTest, ColourNeedsATerminalAUsableTermAndNoNoColorPerStream) {
  struct Case {
    bool out, err;  // which streams are terminals
    const char* term;
    const char* noColor;
    bool outColor, errColor;
  };
  // Each stream is decided on its own by whether it is a terminal, while a missing, empty or
  // "dumb" TERM, or a NO_COLOR that is set, turns colour off for both.
  const Case cases[] = {
      {true, true, "xterm-256color", nullptr, true, true},
      {true, false, "vt100", nullptr, true, false},
      {false, true, "xterm", nullptr, false, true},  // output to a pipe, errors on the screen
      {true, true, "dumb", nullptr, false, false},
      {true, true, "", nullptr, false, false},
      {true, true, nullptr, nullptr, false, false},
      {false, false, "xterm", nullptr, false, false},
      {true, true, "xterm", "1", false, false},
      {true, true, "xterm", "", false, false},  // set, even to nothing
  };
  for (const Case& c : cases) {
    // The facts are passed in by hand, so the outcome doesn't depend on the terminal or
    // environment in which the tests run.
    InitWith(TerminalFacts{.stdoutIsTerminal = c.out, .stderrIsTerminal = c.err, .term = c.term, .noColor = c.noColor});
    // A null pointer must not go into std::string, so an unset TERM gets a text of its own in the
    // label.
    const std::string label = std::string(c.term ? c.term : "(unset)") + (c.noColor ? " NO_COLOR" : "") +
                              (c.out ? " out-tty" : "") + (c.err ? " err-tty" : "");
    EXPECT_EQ(ColorOn(Stream::Stdout), c.outColor) << label;
    EXPECT_EQ(ColorOn(Stream::Stderr), c.errColor) << label;
    // The alternate screen follows standard output alone: in the third row only the error stream
    // has colour, and it stays off.
    EXPECT_EQ(altScreenEnabled, c.outColor) << label;
    EXPECT_EQ(Paint("x", ColorRed, Stream::Stderr), c.errColor ? "\033[38;5;196mx\033[0m" : "x") << label;
  }
}

TEST_F(TerminalTest, StripANSIRemovesSequencesThroughTheFirstLetter) {
  // A sequence runs from the escape to the next ASCII letter. In the sixth case the two bytes of
  // the first "é" are dropped, "m" ends the sequence and the second "é" remains. In the third no
  // letter follows, so the rest of the text goes.
  const std::pair<std::string, std::string> cases[] = {
      {"\033[38;5;196mX\033[0m", "X"},
      {"plain \xc3\xa9t\xc3\xa9 \xe2\x9c\x85", "plain \xc3\xa9t\xc3\xa9 \xe2\x9c\x85"},
      {"end\033[", "end"},
      {"\033[2J\033[Hhome", "home"},
      {"a\033[12\033[31mb", "ab"},  // an escape inside a sequence starts a new one
      {"\033\xc3\xa9m\xc3\xa9", "\xc3\xa9"},  // non-letters inside a sequence are dropped
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripANSI(in), out);
}

TEST_F(TerminalTest, WithoutColourNothingCarriesEscapes) {
  // A usable terminal name doesn't bring colour back once it is switched off.
  InitWith(false, "xterm");
  EXPECT_EQ(stdoutOf([] { PrintColored("hi", ColorRed); }), "hi");
  // The text arrives with sequences already in it, so WriteString has to strip them itself.
  EXPECT_EQ(stdoutOf([] { WriteString("\033[1mbold\033[0m"); }), "bold");
  EXPECT_EQ(stdoutOf([] { ClearScreen(); }), std::string(50, '\n'));
  EXPECT_EQ(stdoutOf([] { Reset(); }), "");
  EXPECT_EQ(modeTag(support::GenerationMode::Orv42), "[ORV-42]");
  EXPECT_EQ(modeTag(support::GenerationMode::Bip39), "[BIP-39]");
}

TEST_F(TerminalTest, WithColourSequencesAreWritten) {
  InitWith(true, "xterm");
  EXPECT_EQ(stdoutOf([] { PrintColored("hi", ColorRed); }), "\033[38;5;196mhi\033[0m");
  EXPECT_EQ(stdoutOf([] { ClearScreen(); }), "\033[2J\033[H");
  // Back to default colours, cursor visible, line wrap on, then the current line cleared.
  EXPECT_EQ(stdoutOf([] { Reset(); }), "\033[0m\033[?25h\033[?7h\r\033[K");
  EXPECT_EQ(modeTag(support::GenerationMode::Orv42), "\033[38;5;51m[ORV-42]\033[0m");
  EXPECT_EQ(modeTag(support::GenerationMode::Bip39), "\033[38;5;208m[BIP-39]\033[0m");
}

TEST_F(TerminalTest, CleanupScreenLeavesTheAlternateScreenAndWipesTheWords) {
  SetDisplayedWords({"abandon", "ability"});
  InitWith(true, "xterm");
  EXPECT_EQ(stdoutOf([] { CleanupScreen(); }),
            "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m");
  // In plain mode there is no alternate screen to leave, so fifty empty lines push the words out
  // of view, and the message comes without sequences.
  InitWith(false, nullptr);
  EXPECT_EQ(stdoutOf([] { CleanupScreen(); }), std::string(50, '\n') + "✅ Screen cleared - memory zeroed\n");
}

TEST_F(TerminalTest, ReadLineTrimsAndNormalises) {
  // The three bytes are the single character "ﬁ", which normalisation turns into the letters "f"
  // and "i". The tab and the carriage return at the end are trimmed together with the leading
  // spaces.
  FeedStdin feed("   \xef\xac\x81ne words\t\r\nsecond line\n");
  EXPECT_EQ(ReadLine(), "fine words");
  // The first call must take no more than its own line, or this one would be lost.
  EXPECT_EQ(ReadLine(), "second line");
  EXPECT_EQ(ReadLine(), "");  // end of input
}

// A secret or passphrase is returned as typed, without its line end: the caller decides what is
// trimmed (a passphrase never is).
TEST_F(TerminalTest, ReadPasswordWithoutATerminalReadsTheLineAsTyped) {
  // The same ligature and outer spaces as for ReadLine, but here they must come back untouched;
  // only the "\r\n" is taken off.
  FeedStdin feed("  pass \xef\xac\x81 word  \r\nnext\n");
  EXPECT_EQ(ReadPassword(), "  pass \xef\xac\x81 word  ");
  // ReadPassword also stops after its line, so the two readers can take turns on the same input.
  EXPECT_EQ(ReadLine(), "next");
}

TEST_F(TerminalTest, ReadSecretNoEchoRefusesAPipe) {
  FeedStdin feed("secret\n");
  // The secret is there to be read, yet the call must return an error, since there is no terminal
  // whose echo could be switched off.
  support::Result<std::string> s = ReadSecretNoEcho();
  // Stops the test here if a value came back, because the error is only there to look at after a
  // failure.
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().message().empty());
}

}  // namespace
}  // namespace orv42::terminal
