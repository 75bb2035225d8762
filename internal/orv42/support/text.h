// Small text helpers shared by several modules.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/orv42/support/error.h"

namespace orv42::support {

// Equality ignoring the case of ASCII letters only (header names, JSON keys).
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A decimal integer with an optional sign that fills the whole text and fits in 64 bits; errors
// "not a decimal integer" or "value out of range".
Result<std::int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace orv42::support
