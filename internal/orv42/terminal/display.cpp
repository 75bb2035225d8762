// The interactive mnemonic display: three words at a time, with an idle timeout per batch.
#include "internal/orv42/terminal/display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCellWidth = 15;
constexpr std::size_t kEraseWidth = 140;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

const std::string kRule = repeat("═", 69);
const std::string kMasked = repeat("█", kCellWidth);
const std::string kHidden = repeat("░", kCellWidth);
const std::string kEraseLine = "\r" + std::string(kEraseWidth, ' ') + "\r";

// A flag one task raises once and others wait for. Raising never blocks the raiser for longer
// than a waiter holds the lock, so neither the reader nor the display can get stuck on it.
class Flag {
 public:
  void Raise() {
    {
      std::lock_guard lock(m_lock);
      m_raised = true;
    }
    m_cv.notify_all();
  }
  bool IsRaised() {
    std::lock_guard lock(m_lock);
    return m_raised;
  }
  // Waits until the flag is raised or the deadline passes; returns whether it was raised.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(m_lock);
    return m_cv.wait_until(lock, deadline, [this] { return m_raised; });
  }
  void Wait() {
    std::unique_lock lock(m_lock);
    m_cv.wait(lock, [this] { return m_raised; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_raised = false;
};

// Every write of the display and its tasks goes through here: once the interrupt handler has
// taken over the terminal, nothing more of the mnemonic may reach the screen.
void emit(std::string_view text) {
  RunUnlessHalted([text] { WriteRaw(text); });
}

// What PrintColored would write, as text.
std::string colored(std::string_view text, std::string_view color) {
  std::string out;
  if (colorEnabled) out.append(color);
  out.append(text);
  if (colorEnabled) out.append(ColorReset);
  return out;
}

// What ClearScreen would write, as text.
std::string clearScreenText() { return colorEnabled ? std::string("\033[2J\033[H") : std::string(50, '\n'); }

std::size_t countCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += crypto::DecodeRune(text, pos).width;
  return count;
}

// One grid cell: the one-based position right-aligned in 3, the text left-aligned in 15 characters
// (longer words are not cut), two blanks.
void appendCell(std::string& out, std::size_t position, std::string_view text, std::string_view color) {
  char number[32];
  std::snprintf(number, sizeof number, "%3zu.", position);
  if (colorEnabled) out.append(ColorYellow);
  out.append(number);
  if (colorEnabled) out.append(ColorReset);
  out.append(" ");
  if (colorEnabled) out.append(color);
  out.append(text);
  const std::size_t width = countCodePoints(text);
  if (width < kCellWidth) out.append(kCellWidth - width, ' ');
  if (colorEnabled) out.append(ColorReset);
  out.append("  ");
}

// The whole screen of batch `batch` (zero-based) of `batches`, written in one piece.
std::string batchScreen(const std::vector<std::string>& words, std::size_t batch, std::size_t batches,
                        std::string_view tag) {
  std::string out = clearScreenText();
  out.append("\n");
  std::string header = "🔐 YOUR MNEMONIC (" + std::to_string(words.size()) + " WORDS) ";
  header.append(tag).append(" - Batch ").append(std::to_string(batch + 1)).append("/").append(std::to_string(batches));
  out.append(colored(header, ColorCyan)).append("\n");
  out.append(colored(kRule, ColorPurple)).append("\n");

  const std::size_t first = batch * kDisplayBatchSize;
  const std::size_t end = first + kDisplayBatchSize;
  for (std::size_t row = 0; row < batches; ++row) {
    for (std::size_t pos = row * kDisplayBatchSize; pos < (row + 1) * kDisplayBatchSize && pos < words.size(); ++pos) {
      if (pos < first) {
        appendCell(out, pos + 1, kMasked, ColorGreen);
      } else if (pos < end) {
        appendCell(out, pos + 1, words[pos], ColorWhite);
      } else {
        appendCell(out, pos + 1, kHidden, ColorGray);
      }
    }
    out.append("\n");
  }

  out.append("\n").append(colored(kRule, ColorPurple)).append("\n\n");
  if (batch + 1 < batches) {
    out.append(colored("👉 Press ENTER for next " + std::to_string(kDisplayBatchSize) + " words", ColorYellow));
  } else {
    out.append(colored("⚠️  Final batch - Press ENTER to clear and exit", ColorYellow));
  }
  out.append("\n");
  return out;
}

// The reader of one batch: shows the input mark, then consumes standard input up to and including
// the next newline, or to end of input, and raises lineRead. It gives up without raising when
// `stop` is raised (the batch timed out); stopFd, when valid, becomes readable at that moment so
// the reader need not poll.
void readOneLine(int stopFd, Flag& stop, Flag& promptShown, Flag& lineRead) {
  emit(colorEnabled ? "\033[?25h >  " : " >  ");
  promptShown.Raise();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const nfds_t count = stopFd >= 0 ? 2 : 1;
  const int waitMs = stopFd >= 0 ? -1 : 100;
  for (;;) {
    if (stop.IsRaised()) return;
    const int ready = ::poll(fds, count, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // standard input cannot be watched: treat it like its end
    }
    if (ready == 0) continue;
    if (count == 2 && fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || c == '\n') break;  // end of input and read errors end the wait like a line
  }
  lineRead.Raise();
}

// Whether a batch is the last one: its prompt and status line differ, and its timeout does not end
// the display early.
enum class BatchPlace { Earlier, Last };

// The countdown of one batch: rewrites the status line every step until stopped or run out.
void countDown(long start, std::chrono::milliseconds step, BatchPlace place, Flag& stop) {
  for (long counter = start; counter > 0; --counter) {
    if (stop.IsRaised()) return;
    std::string text = "⏱  Auto-exit in " + std::to_string(counter);
    text.append(place == BatchPlace::Last ? " seconds... (Enter to exit now)" : " seconds if idle...");
    emit("\r   " + colored(text, ColorYellow) + "    ");
    if (stop.WaitUntil(Clock::now() + step)) return;
  }
}

enum class BatchEnd { LineRead, TimedOut };

// Waits for Enter or the timeout, with the reader and the countdown running beside. Both tasks
// have ended when this returns, so none of them can write after the caller moves on.
BatchEnd waitForEnter(const DisplayTiming& timing, BatchPlace place) {
  Flag lineRead, promptShown, stopReader, stopCountdown;
  const Clock::time_point deadline = Clock::now() + timing.batchTimeout;

  int stopPipe[2] = {-1, -1};
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
  auto closePipe = [&] {
    for (int fd : stopPipe) {
      if (fd >= 0) ::close(fd);
    }
  };

  std::thread reader;
  try {
    reader = std::thread(readOneLine, stopPipe[0], std::ref(stopReader), std::ref(promptShown), std::ref(lineRead));
  } catch (const std::system_error&) {
    // Without a reader nobody can confirm the batch: end the display as if it had timed out.
    closePipe();
    return BatchEnd::TimedOut;
  }
  // The input mark comes first, so that the countdown's carriage return lands on its line.
  promptShown.Wait();

  std::thread countdown;
  try {
    const long start =
        timing.countdownStep.count() > 0 ? static_cast<long>(timing.batchTimeout / timing.countdownStep) : 0;
    countdown = std::thread(countDown, start, timing.countdownStep, place, std::ref(stopCountdown));
  } catch (const std::system_error&) {
    // The countdown only informs; the timeout itself is kept here.
  }

  const bool gotLine = lineRead.WaitUntil(deadline);
  stopCountdown.Raise();
  if (countdown.joinable()) countdown.join();
  if (!gotLine) {
    stopReader.Raise();
    if (stopPipe[1] >= 0) {
      [[maybe_unused]] ssize_t n = ::write(stopPipe[1], "x", 1);
    }
  }
  reader.join();
  closePipe();
  return gotLine ? BatchEnd::LineRead : BatchEnd::TimedOut;
}

}  // namespace

void DisplayMnemonicInteractive(std::string_view mnemonic, support::GenerationMode mode) {
  DisplayMnemonicInteractive(mnemonic, mode, DisplayTiming{});
}

void DisplayMnemonicInteractive(std::string_view mnemonic, support::GenerationMode mode, const DisplayTiming& timing) {
  std::vector<std::string> words;
  for (std::string_view word : crypto::SplitFields(mnemonic)) words.emplace_back(word);
  SetDisplayedWords(words);
  // Set before anything reaches the screen: an interrupt from here on cleans up after the display.
  displayActive.store(true);

  const std::string tag = modeTag(mode);
  std::string start;
  if (altScreenEnabled) start.append("\033[?1049h");
  start.append(clearScreenText());
  if (colorEnabled) start.append("\033[?25l");
  emit(start);

  const std::size_t batches = (words.size() + kDisplayBatchSize - 1) / kDisplayBatchSize;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const BatchPlace place = batch + 1 == batches ? BatchPlace::Last : BatchPlace::Earlier;
    std::string screen = batchScreen(words, batch, batches, tag);
    emit(screen);
    crypto::WipeString(screen);

    if (waitForEnter(timing, place) == BatchEnd::LineRead) {
      emit(kEraseLine + "\n");
    } else {
      emit(kEraseLine + "\n⏱  Auto-exit for security\n");
      if (place == BatchPlace::Earlier) break;
    }
    if (colorEnabled) emit("\033[?25l");
  }

  for (std::string& word : words) crypto::WipeString(word);
  // Either this cleanup or the interrupt handler's runs, never both: the handler halts the
  // terminal before it looks at displayActive.
  RunUnlessHalted([] {
    CleanupScreen();
    displayActive.store(false);
  });
}

}  // namespace orv42::terminal
