// Unicode text handling: UTF-8 decoding, NFKD normalisation and lower-casing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/support/utf8.h"

namespace orv42::crypto {

// UTF-8 decoding lives in support; these names are the ones the rest of the code uses.
using support::DecodedRune;
using support::DecodeRune;
using support::kInvalidRune;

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
