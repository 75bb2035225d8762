// Command dispatch of the command-line face.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv42::cli {

// Runs the handler for the command word (exact, case-sensitive). An unknown word prints
// "❌ Unknown command: <word>" and the usage text, and ends the process with status 1.
void RunWithCommand(std::string_view command, const std::vector<std::string>& args);

}  // namespace orv42::cli
