// Lower-case hexadecimal encoding and strict decoding.
#include "internal/orv42/support/hex.h"

#include <cstdio>

namespace orv42::support {

// Turns bytes into hex text and back, with HexDigitValue deciding for both decoders what counts as
// a digit. HexDecode reports only success or nothing, while HexDecodeExplained scans the text
// first so that it can name the problem, then passes it on to HexDecode. No state is kept between
// calls, and empty input gives empty output.
std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace orv42::support

namespace orv42::support {

std::expected<std::vector<std::uint8_t>, std::string> HexDecodeExplained(std::string_view text) {
  // An invalid character is reported before an odd length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) {
      char buf[48];
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7f) {
        std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
      } else {
        std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
      }
      return std::unexpected(std::string(buf));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd length hex string"));
  // The optional holds a value here: both cases in which HexDecode returns nullopt have already
  // returned above.
  return *HexDecode(text);
}

}  // namespace orv42::support
