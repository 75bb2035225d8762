// UTF-8 decoding by code point, with the strict validity rules used everywhere in the program.
#include "internal/orv42/support/utf8.h"

namespace orv42::support {

// Decodes one code point by letting the lead byte fix the length, the first payload bits and the
// allowed range of the second byte. Failures consume one byte, so a caller's loop always advances.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  std::size_t avail = text.size() - pos;
  unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};

  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  std::int32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // A second byte below 0xA0 would encode a value under U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kInvalidRune, 1};
  }
  if (avail < need) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < need; ++i) {
    unsigned char b = s[i];
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kInvalidRune, 1};
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need};
}

}  // namespace orv42::support
