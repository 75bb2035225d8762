// The banner and the usage text of the command-line face.
#pragma once

#include <string_view>

namespace orv42::terminal {

// Public address of the reference deployment, shown in the usage examples and option help.
inline constexpr std::string_view kExampleExternalURL = "https://orv42.example.com";

inline constexpr std::string_view kProgramName = "ORV-42";
inline constexpr std::string_view kProgramVersion = "2.0.0";

void PrintBanner();
void PrintUsage();

}  // namespace orv42::terminal
