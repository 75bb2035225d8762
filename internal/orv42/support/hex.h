// Lower-case hexadecimal encoding and strict decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv42::support {

// The value of one hex digit (either case), or -1.
int HexDigitValue(char c);

// Two lower-case hex digits per byte, high nibble first.
std::string HexEncode(std::span<const std::uint8_t> bytes);

// Decodes an even-length text of hex digits (either case); nullopt on any other input.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace orv42::support

namespace orv42::support {

// Like HexDecode, with an error naming the problem: "odd length hex string" or
// "invalid byte: U+0067 'g'".
std::expected<std::vector<std::uint8_t>, std::string> HexDecodeExplained(std::string_view text);

}  // namespace orv42::support
