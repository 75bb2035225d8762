// Tests of the interactive mnemonic display: batches, masking, colour, timeouts, countdown, reader.
#include "internal/orv42/terminal/display.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "internal/orv42/terminal/terminal.h"
#include "tests/unit/common/capture.h"

namespace orv42::terminal {
namespace {

using namespace std::chrono_literals;
using orv42::testing::CaptureFd;
using orv42::testing::FeedStdin;

// Standard input from a pipe whose writing end stays open: nothing to read, and no end of input,
// like a terminal where nobody presses a key.
class IdleStdin {
 public:
  // Keeps a duplicate of the real standard input and puts the pipe's reading end on descriptor 0.
  // The original fds[0] can be closed then, since descriptor 0 refers to the same pipe end.
  IdleStdin() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    m_write = fds[1];
    m_saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  // Restoring descriptor 0 also drops the pipe's reading end there. The two descriptors the object
  // still holds are closed afterwards.
  ~IdleStdin() {
    ::dup2(m_saved, STDIN_FILENO);
    ::close(m_saved);
    ::close(m_write);
  }
  // A short write fails the test as well, because the count returned must equal the whole length.
  // ASSERT_EQ returns from the function without a value, so this method has to stay void.
  void Write(const std::string& text) { ASSERT_EQ(::write(m_write, text.data(), text.size()), ssize_t(text.size())); }
  // What is waiting to be read on standard input now.
  std::string Pending() {
    std::string out;
    // Polling with a timeout of zero asks only about the present moment. The loop reads one byte
    // per successful poll, so it stops on an empty pipe instead of blocking in read.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    char c;
    while (::poll(&p, 1, 0) == 1 && ::read(STDIN_FILENO, &c, 1) == 1) out.push_back(c);
    return out;
  }

 private:
  int m_write = -1;
  int m_saved = -1;
};

// Short timings so that timeouts can be tested quickly; the countdown still starts at 18.
const DisplayTiming kFast{180ms, 10ms};

// Gives "w1 w2 ... wn", and an empty string for zero. Because each word carries its own position,
// a test can tell from the output which positions are shown.
std::string wordsText(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ' ';
    out.append("w").append(std::to_string(i));  // not "w" + ...: a false -Wrestrict at -O3 with g++ 12
  }
  return out;
}

// Works on whole strings because the block characters take several bytes in UTF-8, which the fill
// constructor of std::string can't repeat.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// A masked word and a hidden word both fill the full cell width of 15 characters, so neither gives
// away the length of the word.
const std::string kMasked = repeat("█", 15);
const std::string kHidden = repeat("░", 15);

// Counts matches that don't overlap, since the search resumes behind each match. The piece must
// not be empty: the position would then stop advancing.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

class DisplayTest : public ::testing::Test {
 protected:
  // Some tests turn colour on; this puts plain output back for the next one.
  void TearDown() override { InitWith(false, nullptr); }

  // Runs one whole display and returns all it wrote to standard output. Standard input must be set
  // up before the call, with FeedStdin or IdleStdin, because the batches wait on it. The check of
  // displayActive is thereby made after every run that goes through here.
  std::string show(const std::string& mnemonic, support::GenerationMode mode = support::GenerationMode::Orv42,
                   const DisplayTiming& timing = DisplayTiming{}) {
    CaptureFd capture(1);
    DisplayMnemonicInteractive(mnemonic, mode, timing);
    std::string out = capture.Finish();
    EXPECT_FALSE(displayActive.load()) << "the display must clear displayActive when it ends";
    return out;
  }

  // The screens of the batches, each from its header to the next one.
  static std::vector<std::string> batches(const std::string& out) {
    std::vector<std::string> parts;
    const std::string header = "🔐 YOUR MNEMONIC (";
    // Output ahead of the first header is dropped, and the last part runs to the end of the
    // output, so it also contains the closing messages. Searching from pos + 1 keeps a header from
    // finding itself again.
    for (std::size_t pos = out.find(header); pos != std::string::npos;) {
      std::size_t next = out.find(header, pos + 1);
      parts.push_back(out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      pos = next;
    }
    return parts;
  }
};

TEST_F(DisplayTest, BatchCountsFollowTheWordCount) {
  struct Case {
    std::size_t words;
    std::size_t batches;
  };
  // Three words make a batch and a remainder gets one of its own: 10 words need 4 batches, 9 words
  // need 3, and no words need none.
  for (const Case c : {Case{27, 9}, Case{24, 8}, Case{12, 4}, Case{10, 4}, Case{9, 3}, Case{1, 1}, Case{0, 0}}) {
    // One line end for each batch, so that none of them has to run into its timeout.
    FeedStdin enter(std::string(c.batches, '\n'));
    const std::string out = show(wordsText(c.words));
    const std::vector<std::string> screens = batches(out);
    ASSERT_EQ(screens.size(), c.batches) << c.words << " words";
    for (std::size_t i = 0; i < screens.size(); ++i) {
      const std::string header = "🔐 YOUR MNEMONIC (" + std::to_string(c.words) + " WORDS) [ORV-42] - Batch " +
                                 std::to_string(i + 1) + "/" + std::to_string(c.batches) + "\n";
      EXPECT_TRUE(screens[i].starts_with(header)) << screens[i];
      // The prompt depends on the position: every batch but the last offers the next words, and
      // the last one offers to clear and exit. A single batch counts as last.
      const bool last = i + 1 == c.batches;
      EXPECT_EQ(count(screens[i], "👉 Press ENTER for next 3 words\n"), last ? 0u : 1u);
      EXPECT_EQ(count(screens[i], "⚠️  Final batch - Press ENTER to clear and exit\n"), last ? 1u : 0u);
    }
    EXPECT_EQ(count(out, "⏱  Auto-exit for security"), 0u);
    EXPECT_EQ(count(out, "✅ Screen cleared - memory zeroed\n"), 1u);
  }
}

TEST_F(DisplayTest, EarlierWordsAreMaskedAndLaterOnesHidden) {
  FeedStdin enter(std::string(9, '\n'));
  const std::vector<std::string> screens = batches(show(wordsText(27)));
  ASSERT_EQ(screens.size(), 9u);
  // Batch 2: positions 1-3 masked, 4-6 shown, 7-27 hidden; nine rows of three cells.
  std::string grid;
  for (std::size_t pos = 1; pos <= 27; ++pos) {
    // Three digits' width, a point and a space make five characters, which leaves room for the
    // terminating zero in the eight bytes.
    char number[8];
    std::snprintf(number, sizeof number, "%3zu. ", pos);
    // Each cell is 15 characters wide. The shown words here are w4 to w6, two characters each,
    // hence the 13 spaces.
    std::string text = pos <= 3 ? kMasked : pos <= 6 ? "w" + std::to_string(pos) + std::string(13, ' ') : kHidden;
    grid += number + text + "  ";
    if (pos % 3 == 0) grid += "\n";
  }
  // The leading "═" and line end tie the grid to the rule right above it, and the extra line end
  // asks for an empty line below.
  EXPECT_NE(screens[1].find("═\n" + grid + "\n"), std::string::npos) << screens[1];
  // No screen shows a word outside its own batch.
  for (std::size_t i = 0; i < screens.size(); ++i) {
    for (std::size_t pos = 1; pos <= 27; ++pos) {
      // Positions count from 1 and batches from 0: word 4 gives (4 - 1) / 3 = 1, the second
      // screen.
      const bool own = (pos - 1) / 3 == i;
      // The spaces on both sides keep "w1" from matching inside "w10" or "w12".
      const std::regex word(" w" + std::to_string(pos) + " ");
      EXPECT_EQ(std::regex_search(screens[i], word), own) << "batch " << i + 1 << ", word " << pos;
    }
  }
}

TEST_F(DisplayTest, TheLastRowHoldsWhatIsLeft) {
  FeedStdin enter(std::string(4, '\n'));
  const std::vector<std::string> screens = batches(show(wordsText(10)));
  ASSERT_EQ(screens.size(), 4u);
  // Word 10 stands alone in the fourth batch. Its three characters take 12 spaces of padding, then
  // come the two separating spaces and the line end, with no empty cells to fill up the row.
  EXPECT_NE(screens[3].find("\n 10. w10" + std::string(12, ' ') + "  \n"), std::string::npos) << screens[3];
  EXPECT_NE(screens[0].find("\n 10. " + kHidden + "  \n"), std::string::npos) << screens[0];
}

TEST_F(DisplayTest, CellsArePaddedByCharactersAndLongWordsAreNotCut) {
  FeedStdin enter("\n");
  // "über" is four characters in five bytes and gets 11 spaces, and "日本" counts as two characters
  // and gets 13. The middle word has 17 letters, over the width of 15, so it is printed whole with
  // only the two separating spaces behind it.
  const std::string out = show("über abcdefghijklmnopq 日本");
  EXPECT_NE(out.find("  1. über" + std::string(11, ' ') + "    2. abcdefghijklmnopq    3. 日本" + std::string(13, ' ') +
                     "  \n"),
            std::string::npos)
      << out;
}

TEST_F(DisplayTest, WithoutColourNothingCarriesSequences) {
  std::string out;
  {
    // The inner blocks matter: this input must be put back before IdleStdin takes over descriptor
    // 0 for the second run.
    FeedStdin enter("\n");
    out = show(wordsText(3), support::GenerationMode::Bip39);
  }
  {
    IdleStdin idle;  // the first batch of two times out, so its countdown certainly runs
    out += show(wordsText(6), support::GenerationMode::Bip39, kFast);
  }
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  // The first fifty line ends come from entering the display, the next fifty from drawing the
  // first batch.
  EXPECT_TRUE(out.starts_with(std::string(50, '\n') + std::string(50, '\n') + "\n🔐")) << "cleared with empty lines";
  EXPECT_NE(out.find("\n  1. w1" + std::string(13, ' ') + "    2. w2"), std::string::npos);
  EXPECT_NE(out.find("(3 WORDS) [BIP-39] - Batch 1/1\n"), std::string::npos);
  // This is the wording for a batch with others after it. Six words make two batches, so the one
  // that times out here isn't the last, which has a wording of its own.
  EXPECT_NE(out.find("\r   ⏱  Auto-exit in 18 seconds if idle...    "), std::string::npos);
}

TEST_F(DisplayTest, WithColourTheDisplayUsesTheAlternateScreen) {
  InitWith(true, "xterm");
  // Four words make two batches, so two line ends are needed. That gives a first screen with word
  // 4 hidden and a second one with word 1 masked.
  FeedStdin enter("\n\n");
  const std::string out = show(wordsText(4));
  // Searching backwards from position 0 can only match at the very start. Entering switches to the
  // alternate screen, clears it and hides the cursor; then the first batch clears once more.
  EXPECT_EQ(out.rfind("\033[?1049h\033[2J\033[H\033[?25l\033[2J\033[H\n", 0), 0u) << out;
  // The padding lies inside the coloured run, and the cell width is counted without the sequences:
  // "w1" still gets 13 spaces.
  EXPECT_NE(out.find("\033[38;5;226m  1.\033[0m \033[38;5;15mw1" + std::string(13, ' ') + "\033[0m  "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\033[38;5;226m  4.\033[0m \033[38;5;244m" + kHidden + "\033[0m  \n"), std::string::npos);
  EXPECT_NE(out.find("\033[38;5;226m  1.\033[0m \033[38;5;46m" + kMasked + "\033[0m  "), std::string::npos);
  EXPECT_NE(out.find("\033[38;5;51m🔐 YOUR MNEMONIC (4 WORDS) \033[38;5;51m[ORV-42]\033[0m - Batch 1/2\033[0m\n"),
            std::string::npos);
  EXPECT_EQ(count(out, "\033[?25h >  "), 2u) << "the reader shows the cursor before its mark";
  // The alternate screen is left before the closing message is written, so the message appears on
  // the normal screen.
  const std::string end =
      "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m";
  EXPECT_TRUE(out.ends_with(end)) << out;
}

TEST_F(DisplayTest, EndOfInputPassesEveryBatchAtOnce) {
  // An empty input is at its end from the start. That has to count as Enter for each batch, not as
  // an idle user, or the display would stop at the first timeout.
  FeedStdin nothing("");
  const auto started = std::chrono::steady_clock::now();
  const std::string out = show(wordsText(27));
  EXPECT_EQ(batches(out).size(), 9u);
  EXPECT_EQ(count(out, "⏱  Auto-exit for security"), 0u);
  // No batch waited for its 18 seconds: all nine together took less than one such wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 18s);
}

TEST_F(DisplayTest, AnIdleBatchEndsTheDisplay) {
  IdleStdin idle;
  // With no key pressed, the first of nine batches times out and the other eight must not be
  // drawn.
  const std::string out = show(wordsText(27), support::GenerationMode::Orv42, kFast);
  EXPECT_EQ(batches(out).size(), 1u);
  // Without colour there is no sequence to clear a line, so the countdown is overwritten with 140
  // spaces between two carriage returns.
  const std::string erase = "\r" + std::string(140, ' ') + "\r";
  EXPECT_NE(
      out.find(erase + "\n⏱  Auto-exit for security\n" + std::string(50, '\n') + "✅ Screen cleared - memory zeroed\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("✅ Screen cleared - memory zeroed\n"));
}

TEST_F(DisplayTest, AnIdleLastBatchStillEndsNormally) {
  IdleStdin idle;
  // The single line end passes batch 1 of 2; the second batch then finds nothing more to read and
  // times out.
  idle.Write("\n");
  const std::string out = show(wordsText(6), support::GenerationMode::Orv42, kFast);
  EXPECT_EQ(batches(out).size(), 2u);
  EXPECT_EQ(count(out, "⏱  Auto-exit for security\n"), 1u);
  EXPECT_LT(out.find("Batch 2/2"), out.find("⏱  Auto-exit for security"));
}

TEST_F(DisplayTest, TheCountdownRunsDownFromEighteenAfterTheReadersMark) {
  IdleStdin idle;
  const std::string out = show(wordsText(3), support::GenerationMode::Orv42, kFast);
  // Three words make one batch, which is also the last, so the status carries the "Enter to exit
  // now" wording.
  const std::regex status("\r   ⏱  Auto-exit in (\\d+) seconds\\.\\.\\. \\(Enter to exit now\\)    ");
  std::vector<int> shown;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it) {
    shown.push_back(std::stoi((*it)[1]));
  }
  ASSERT_FALSE(shown.empty()) << out;
  // Each status must be exactly one lower than the one before: 18, 17, 16 and so on, with no
  // number skipped or repeated. How far down it gets isn't fixed here, as that depends on timing.
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], 18 - static_cast<int>(i));
  // The reader writes its mark first; a countdown started earlier would have the mark land in the
  // middle of its line.
  EXPECT_LT(out.find(" >  "), out.find("⏱  Auto-exit in 18"));
  // Nothing of the countdown comes after the line was erased.
  EXPECT_EQ(out.find("⏱  Auto-exit in", out.find("⏱  Auto-exit for security")), std::string::npos);
}

TEST_F(DisplayTest, ATimedOutReaderLeavesLaterInputAlone) {
  IdleStdin idle;
  // Only the timeout matters here, so the output is dropped.
  show(wordsText(3), support::GenerationMode::Orv42, kFast);
  // The reader of the timed-out batch has been stopped: what is typed now is there for others.
  idle.Write("later line\n");
  // The whole line must still be there. A reader left running would have taken some or all of it
  // from the pipe.
  EXPECT_EQ(idle.Pending(), "later line\n");
}

TEST_F(DisplayTest, AnEmptyMnemonicOnlyEntersAndLeaves) {
  InitWith(true, "xterm");
  FeedStdin nothing("");
  // Blanks alone hold no words, so there is no batch and nothing to wait for: the sequences for
  // entering are followed directly by those of the cleanup.
  const std::string out = show("  ");
  EXPECT_EQ(
      out,
      "\033[?1049h\033[2J\033[H\033[?25l\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen "
      "cleared - memory zeroed\n\033[0m");
}

TEST_F(DisplayTest, DisplayActiveIsSetWhileTheBatchesWait) {
  // Keeps the only batch waiting until its timeout, which gives the watcher, looking about once a
  // millisecond, a span in which to see the flag.
  IdleStdin idle;
  std::atomic<bool> seenActive{false}, shown{false};
  // Watches for as long as the display runs, however late it starts, rather than for a fixed number of
  // looks that a busy machine could use up before the display begins.
  std::thread watcher([&] {
    while (!seenActive && !shown) {
      if (displayActive.load()) seenActive = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  show(wordsText(3), support::GenerationMode::Orv42, kFast);
  // Ends the watcher even if it never saw the flag, so the join below can't hang and the
  // expectation reports the failure instead.
  shown = true;
  watcher.join();
  EXPECT_TRUE(seenActive.load());
}

// Halt is for good, so it is tried in a child process.
TEST(DisplayHaltDeathTest, AfterHaltTheDisplayWritesNothingAndLeavesTheCleanupToTheHandler) {
  // In this style the child runs the test program anew up to this statement instead of going on
  // from a bare fork, which matters when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 only if nothing was written and displayActive is
  // still set. The halted state ends with the child and doesn't reach the other tests.
  EXPECT_EXIT(
      {
        InitWith(true, "xterm");
        FeedStdin enter("\n\n\n");
        Halt();
        CaptureFd capture(1);
        DisplayMnemonicInteractive(wordsText(9), support::GenerationMode::Orv42);
        const std::string out = capture.Finish();
        // displayActive stays set: the interrupt handler, which called Halt, cleans up.
        std::_Exit(out.empty() && displayActive.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv42::terminal
