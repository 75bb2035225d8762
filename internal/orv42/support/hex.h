// Lower-case hexadecimal encoding and strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv42::support {

// Two lower-case hex digits per byte, high nibble first.
std::string HexEncode(std::span<const std::uint8_t> bytes);

// Decodes an even-length text of hex digits (either case); nullopt on any other input.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace orv42::support
