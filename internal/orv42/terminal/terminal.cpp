// Terminal control: colour, screen and cursor sequences, terminal attributes, line and secret input.
#include "internal/orv42/terminal/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/log.h"

namespace orv42::terminal {

bool colorEnabled = false;
bool colorEnabledStderr = false;
bool altScreenEnabled = false;
std::atomic<bool> displayActive{false};

namespace {

std::optional<termios> g_savedTerminalState;

// Guards the hand-over of the terminal to the interrupt handler (Halt).
std::mutex g_haltLock;
bool g_halted = false;  // guarded by g_haltLock

std::mutex g_displayedWordsLock;
std::vector<std::string> g_displayedWords;

// Reads one byte from standard input, retrying on interruption; 1, 0 at end of input, -1 on error.
int readByte(char& c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

// A task that finds the terminal handed to the interrupt handler waits here for the end of the
// process, which the handler brings about, rather than report a failure of its own.
[[noreturn]] void parkUntilExit() {
  for (;;) ::pause();
}

}  // namespace

bool WantsColor(bool isTerminal, const char* term, const char* noColor) {
  const bool termUsable = term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
  // NO_COLOR turns colour off whatever its value, an empty one included.
  return isTerminal && termUsable && noColor == nullptr;
}

bool ColorOn(Stream stream) { return stream == Stream::Stdout ? colorEnabled : colorEnabledStderr; }

void InitWith(const TerminalFacts& facts) {
  colorEnabled = WantsColor(facts.stdoutIsTerminal, facts.term, facts.noColor);
  colorEnabledStderr = WantsColor(facts.stderrIsTerminal, facts.term, facts.noColor);
  // Screen control goes to standard output: it follows that stream's decision.
  altScreenEnabled = colorEnabled;
}

void InitWith(bool stdoutIsTerminal, const char* term) {
  InitWith(TerminalFacts{.stdoutIsTerminal = stdoutIsTerminal, .term = term});
}

void Init() {
  InitWith(TerminalFacts{.stdoutIsTerminal = ::isatty(STDOUT_FILENO) == 1,
                         .stderrIsTerminal = ::isatty(STDERR_FILENO) == 1,
                         .term = std::getenv("TERM"),
                         .noColor = std::getenv("NO_COLOR")});
}

void SaveState() {
  if (::isatty(STDIN_FILENO) != 1) return;
  termios state{};
  if (::tcgetattr(STDIN_FILENO, &state) != 0) return;
  g_savedTerminalState = state;
}

void RestoreState() {
  if (!g_savedTerminalState || ::isatty(STDIN_FILENO) != 1) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &*g_savedTerminalState);
}

// Write errors on standard output are ignored.
void WriteRaw(std::string_view text) { support::WriteAll(STDOUT_FILENO, text); }

void WriteString(std::string_view text) {
  if (colorEnabled) {
    WriteRaw(text);
  } else {
    WriteRaw(stripANSI(text));
  }
}

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inEscape = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    crypto::DecodedRune r = crypto::DecodeRune(text, pos);
    if (r.codePoint == 0x1B) {
      inEscape = true;
    } else if (inEscape) {
      if ((r.codePoint >= 'A' && r.codePoint <= 'Z') || (r.codePoint >= 'a' && r.codePoint <= 'z')) {
        inEscape = false;
      }
    } else {
      out.append(text.substr(pos, r.width));
    }
    pos += r.width;
  }
  return out;
}

std::string Paint(std::string_view text, std::string_view color, Stream stream) {
  if (!ColorOn(stream)) return std::string(text);
  std::string piece;
  piece.reserve(color.size() + text.size() + ColorReset.size());
  piece.append(color).append(text).append(ColorReset);
  return piece;
}

void PrintColored(std::string_view text, std::string_view color) { WriteRaw(Paint(text, color)); }

void Reset() {
  if (colorEnabled) {
    WriteString("\033[0m");
    WriteString("\033[?25h");
    WriteString("\033[?7h");
    WriteString("\r");
    WriteString("\033[K");
  }
  RestoreState();
}

void ClearScreen() {
  if (colorEnabled) {
    WriteRaw("\033[2J\033[H");
  } else {
    WriteRaw(std::string(50, '\n'));
  }
}

void Halt() {
  std::lock_guard lock(g_haltLock);
  g_halted = true;
}

bool RunUnlessHalted(const std::function<void()>& fn) {
  std::lock_guard lock(g_haltLock);
  if (g_halted) return false;
  fn();
  return true;
}

void SetDisplayedWords(const std::vector<std::string>& words) {
  std::lock_guard lock(g_displayedWordsLock);
  for (std::string& w : g_displayedWords) crypto::WipeString(w);
  g_displayedWords = words;
}

void WipeDisplayedWords() {
  std::lock_guard lock(g_displayedWordsLock);
  for (std::string& w : g_displayedWords) crypto::WipeString(w);
  g_displayedWords.clear();
}

void CleanupScreen() {
  if (altScreenEnabled) {
    WriteRaw("\033[?1049l");
    WriteRaw("\033[?25h");
  } else {
    ClearScreen();
  }
  Reset();
  WipeDisplayedWords();
  PrintColored("✅ Screen cleared - memory zeroed\n", ColorGreen);
}

namespace {

// One line from standard input without its line end; what was read so far on a read error.
std::string readRawLine() {
  std::string line;
  char c;
  while (readByte(c) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  c = 0;
  return line;
}

}  // namespace

std::string ReadLine() {
  std::string line = readRawLine();
  std::string result = crypto::NormalizeNFKD(crypto::TrimSpace(line));
  crypto::WipeString(line);
  return result;
}

support::Result<std::string> ReadSecretNoEcho() {
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) {
    return support::Fail(std::strerror(errno));
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  int setResult = 0;
  int setErrno = 0;
  // Echo goes off only while the interrupt handler has not taken over; otherwise it could stay
  // off after the handler restored the terminal.
  if (!RunUnlessHalted([&] {
        setResult = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        setErrno = errno;
      })) {
    parkUntilExit();
  }
  if (setResult != 0) {
    return support::Fail(std::strerror(setErrno));
  }
  std::string secret;
  std::optional<support::Error> failure;
  char c;
  for (;;) {
    int n = readByte(c);
    if (n == 1) {
      if (c == '\b') {
        if (!secret.empty()) secret.pop_back();
      } else if (c == '\n') {
        break;
      } else if (c != '\r') {
        secret.push_back(c);
      }
      continue;
    }
    if (n == 0) {
      if (secret.empty()) failure = support::Error("EOF");
      break;
    }
    failure = support::Error(std::strerror(errno));
    break;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  c = 0;
  if (failure) {
    crypto::WipeString(secret);
    return std::unexpected(*failure);
  }
  return secret;
}

std::string ReadPassword() {
  support::Result<std::string> secret = ReadSecretNoEcho();
  if (!secret) return readRawLine();
  WriteRaw("\n");
  if (g_savedTerminalState) RestoreState();
  return std::move(*secret);
}

std::string modeTag(support::GenerationMode mode) {
  return mode == support::GenerationMode::Orv42 ? Paint("[ORV-42]", ColorCyan) : Paint("[BIP-39]", ColorOrange);
}

}  // namespace orv42::terminal
