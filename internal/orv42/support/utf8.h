// UTF-8 decoding by code point, with the strict validity rules used everywhere in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orv42::support {

struct DecodedRune {
  std::int32_t codePoint;  // kInvalidRune when the bytes at the position are not valid UTF-8
  std::size_t width;       // bytes consumed; 1 for an invalid byte
};

inline constexpr std::int32_t kInvalidRune = -1;

// Decodes the code point at pos (pos < text.size()). Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are invalid and consume exactly one byte.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

}  // namespace orv42::support
