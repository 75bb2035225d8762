// Tests of UTF-8 decoding, NFKD, lower-casing, trimming and field splitting.
#include "internal/orv42/crypto/unicode.h"

#include <gtest/gtest.h>

#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/support/hex.h"

namespace orv42::crypto {
namespace {

TEST(DecodeRuneTest, AcceptsValidFormsAndRejectsMalformedOnesByteByByte) {
  struct Case {
    std::string text;
    std::int32_t codePoint;
    std::size_t width;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x94\x90", 0x1F510, 4},
      {"\xc0\xaf", kInvalidRune, 1},          // overlong
      {"\xe0\x80\xaf", kInvalidRune, 1},      // overlong
      {"\xed\xa0\x80", kInvalidRune, 1},      // surrogate
      {"\xf4\x90\x80\x80", kInvalidRune, 1},  // above U+10FFFF
      {"\xe2\x82", kInvalidRune, 1},          // truncated
      {"\x80", kInvalidRune, 1},              // lone continuation
      {"\xff", kInvalidRune, 1},
  };
  for (const Case& c : cases) {
    DecodedRune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.codePoint, c.codePoint) << support::HexEncode({reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()});
    EXPECT_EQ(r.width, c.width);
  }
}

TEST(NormalizeTest, CompatibilityDecompositionWithCanonicalOrder) {
  EXPECT_EQ(NormalizeNFKD("\xef\xac\x81le"), "file");                    // fi ligature
  EXPECT_EQ(NormalizeNFKD("caf\xc3\xa9"), "cafe\xcc\x81");               // é → e + combining acute
  EXPECT_EQ(NormalizeNFKD("\xe2\x91\xa0"), "1");                         // circled digit one
  EXPECT_EQ(NormalizeNFKD("\xef\xbc\xa1"), "A");                         // full-width A
  EXPECT_EQ(NormalizeNFKD("a\xcc\x87\xcc\xa3"), "a\xcc\xa3\xcc\x87");    // marks reordered by class
  EXPECT_EQ(NormalizeNFKD("plain ascii"), "plain ascii");
  // Invalid bytes pass through untouched and the valid runs around them are still normalised.
  EXPECT_EQ(NormalizeNFKD("\xc3\xa9\xff\xc3\xa9"), "e\xcc\x81\xff" "e\xcc\x81");
  EXPECT_EQ(NormalizeNFKD(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ToLowerTest, MapsEveryCodePointAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLower("ABANDON Zoo"), "abandon zoo");
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ → été
  EXPECT_EQ(ToLower("\xce\xa3"), "\xcf\x83");                   // Σ → σ
  EXPECT_EQ(ToLower("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(SpaceTest, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  \t word one \r\n"), "word one");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace("x\xc3\xa9"), "x\xc3\xa9");
  EXPECT_EQ(TrimSpace("x\xa9"), "x\xa9");  // a stray continuation byte is not space
  EXPECT_EQ(TrimSpace(" \n "), "");
  const std::vector<std::string_view> want{"a", "b", "c\xc3\xa9"};
  EXPECT_EQ(SplitFields("  a\tb\n\n c\xc3\xa9 \xe2\x80\x83"), want);
  EXPECT_TRUE(SplitFields(" \t\n").empty());
}

TEST(HashTest, Sha3_512MatchesKnownDigests) {
  // FIPS 202 example values.
  EXPECT_EQ(support::HexEncode(Sha3_512("")),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  EXPECT_EQ(support::HexEncode(Sha3_512("abc")),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

}  // namespace
}  // namespace orv42::crypto
