// Terminal control: colour, screen and cursor sequences, terminal attributes, line and secret input.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/support/generation_mode.h"

namespace orv42::terminal {

inline constexpr std::string_view ColorRed = "\033[38;5;196m";
inline constexpr std::string_view ColorGreen = "\033[38;5;46m";
inline constexpr std::string_view ColorYellow = "\033[38;5;226m";
inline constexpr std::string_view ColorBlue = "\033[38;5;39m";
inline constexpr std::string_view ColorPurple = "\033[38;5;141m";
inline constexpr std::string_view ColorCyan = "\033[38;5;51m";
inline constexpr std::string_view ColorGray = "\033[38;5;244m";
inline constexpr std::string_view ColorWhite = "\033[38;5;15m";
inline constexpr std::string_view ColorOrange = "\033[38;5;208m";
inline constexpr std::string_view ColorReset = "\033[0m";

// Set once by Init, before the interrupt handler is installed; read everywhere afterwards.
// colorEnabled is standard output's decision, colorEnabledStderr standard error's.
extern bool colorEnabled;
extern bool colorEnabledStderr;
extern bool altScreenEnabled;
// True while the interactive mnemonic display runs; the interrupt handler then cleans the screen.
extern std::atomic<bool> displayActive;

enum class Stream { Stdout, Stderr };

// What the colour decision looks at: whether each stream is a terminal, TERM and NO_COLOR (null
// when unset).
struct TerminalFacts {
  bool stdoutIsTerminal = false;
  bool stderrIsTerminal = false;
  const char* term = nullptr;
  const char* noColor = nullptr;
};

// The one colour decision: a stream gets colour (and standard output the alternate screen) only
// when it is a terminal, TERM is set and not "dumb", and NO_COLOR is unset.
bool WantsColor(bool isTerminal, const char* term, const char* noColor);
// Whether text for the stream carries colour, as decided by Init.
bool ColorOn(Stream stream);

// Decides the flags from the process's own streams and environment.
void Init();
// Decides the flags from explicit facts; Init calls it with the real ones.
void InitWith(const TerminalFacts& facts);
// Standard output's facts alone (standard error not a terminal, NO_COLOR unset).
void InitWith(bool stdoutIsTerminal, const char* term);

// Saves / restores the attributes of standard input when it is a terminal.
void SaveState();
void RestoreState();

// Writes to standard output unchanged.
void WriteRaw(std::string_view text);
// Writes to standard output, stripping escape sequences when colour is disabled.
void WriteString(std::string_view text);
// Removes escape sequences: from the escape character through the next ASCII letter.
std::string stripANSI(std::string_view text);
// colour + text + reset in one write when colour is enabled, else the text alone. No newline.
void PrintColored(std::string_view text, std::string_view color);
// What PrintColored would write for the stream, as text.
std::string Paint(std::string_view text, std::string_view color, Stream stream = Stream::Stdout);

// Attributes off, cursor visible, line wrap on, line erased (only with colour), then RestoreState.
void Reset();
void ClearScreen();
// Leaves the alternate screen (or clears it), resets, wipes the displayed words and says so.
void CleanupScreen();

// Hands the terminal to the interrupt handler for good. Waits for a guarded step that is under
// way, then makes every later RunUnlessHalted a no-op and keeps ReadSecretNoEcho from switching
// echo off again, so nothing another task does can undo what the handler restores or show more
// words after the handler cleaned the screen. Never undone: the handler ends the process.
void Halt();
// Runs fn while holding the halt guard, unless Halt was called; returns whether fn ran. Output of
// tasks that may still be running when an interrupt arrives goes through here.
bool RunUnlessHalted(const std::function<void()>& fn);

// Words currently shown by the interactive display; CleanupScreen zeroes and forgets them.
void SetDisplayedWords(const std::vector<std::string>& words);
void WipeDisplayedWords();

// One line from standard input, trimmed and in NFKD form; what was read so far on a read error.
std::string ReadLine();
// One line read with echo off, followed by a newline, as typed (core::CanonicalSecret and
// CanonicalPassphrase make it what derivations receive). Falls back to reading the line with echo
// when standard input is not a terminal.
std::string ReadPassword();
// One line read with echo off; an error when standard input is not a terminal or cannot be read.
// The bytes are returned as typed (no normalisation).
support::Result<std::string> ReadSecretNoEcho();

// "[ORV-42]" in cyan or "[BIP-39]" in orange (with colour only when standard output has it).
std::string modeTag(support::GenerationMode mode);

}  // namespace orv42::terminal
