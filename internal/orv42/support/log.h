// The process log: date-time prefixed lines on standard error, and fatal lines that end the process.
#pragma once

#include <string>
#include <string_view>

namespace orv42::support {

// Writes "YYYY/MM/DD hh:mm:ss " + message to standard error, adding a newline when the message has
// none. One write per line, so lines from concurrent tasks do not interleave.
void LogLine(std::string_view message);

// LogLine, then exit status 1.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace orv42::support

namespace orv42::support {

// Writes all of the text to the descriptor, retrying after interruptions; write errors are ignored.
void WriteAll(int fd, std::string_view text);

// Writes the text to standard output as it is (for debug traces outside the terminal layer).
void WriteStdout(std::string_view text);

}  // namespace orv42::support
