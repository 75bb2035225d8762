// Unicode text handling: UTF-8 decoding, NFKD normalisation and lower-casing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv42::crypto {

struct DecodedRune {
  std::int32_t codePoint;  // kInvalidRune when the bytes at the position are not valid UTF-8
  std::size_t width;       // bytes consumed; 1 for an invalid byte
};

inline constexpr std::int32_t kInvalidRune = -1;

// Decodes the code point at pos (pos < text.size()). Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are invalid and consume exactly one byte.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// Unicode NFKD (compatibility decomposition with canonical ordering). Bytes that are not valid
// UTF-8 are copied through unchanged and act as boundaries between normalised runs.
std::string NormalizeNFKD(std::string_view text);

// Simple Unicode lower-case mapping of every code point; each invalid byte becomes U+FFFD.
std::string ToLower(std::string_view text);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// True for the white space code points that separate fields (ASCII blanks and Unicode spaces).
bool IsSpace(std::int32_t codePoint);

// Splits the text at runs of white space (IsSpace); no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text);

}  // namespace orv42::crypto
