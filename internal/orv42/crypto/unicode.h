// Unicode text handling: UTF-8 decoding, NFKD normalisation and lower-casing.
#pragma once

#include <array>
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

// The Unicode White_Space code points, in order. The pages trim a master secret by this same list
// (the service writes it into their script), so it is the one list of blanks for every face. U+FEFF
// is not among them.
inline constexpr std::array<std::int32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Removes leading and trailing Unicode white space (kWhiteSpace).
std::string_view TrimSpace(std::string_view text);

// True for the code points of kWhiteSpace.
bool IsSpace(std::int32_t codePoint);

// Splits the text at runs of white space (IsSpace); no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text);

}  // namespace orv42::crypto
