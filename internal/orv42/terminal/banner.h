// The banner and the usage text of the command-line face.
#pragma once

#include <string_view>

#include "internal/orv42/support/generation_mode.h"

namespace orv42::terminal {

// Public address of the reference deployment, shown in the usage examples and option help.
inline constexpr std::string_view kExampleExternalURL = "https://orv42.example.com";

inline constexpr std::string_view kProgramName = "ORV-42";
inline constexpr std::string_view kProgramVersion = "2.0.0";

// Both name the mode they are given.
void PrintBanner(support::GenerationMode mode);
void PrintUsage(support::GenerationMode mode = support::GenerationMode::Orv42);

}  // namespace orv42::terminal
