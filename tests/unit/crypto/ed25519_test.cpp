// Strict Ed25519 verification: keys and signatures of small order or in non-canonical form never verify.
#include "internal/orv42/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv42::crypto {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The points of small order, in canonical and in other encodings (sign bit set; y >= p).
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Ed25519Test, KeysOfSmallOrderOrNonCanonicalFormAreRefused) {
  for (const char* key : kSmallOrder) EXPECT_FALSE(Ed25519PublicKeyAcceptable(hex(key))) << key;
  // y = p + 2 .. 2^255 - 1: encodings of small y that are not the canonical ones.
  EXPECT_FALSE(Ed25519PublicKeyAcceptable(hex("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  EXPECT_FALSE(Ed25519PublicKeyAcceptable(hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));
  EXPECT_FALSE(Ed25519PublicKeyAcceptable(hex("01")));
  // RFC 8032, 7.1 TEST 1.
  EXPECT_TRUE(Ed25519PublicKeyAcceptable(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
}

TEST(Ed25519Test, NoConstantSignatureVerifiesEveryMessage) {
  // With the neutral point as key, R = the neutral point and S = 0 would satisfy the equation for any
  // message; so would R of small order against any key of small order.
  std::vector<std::uint8_t> constant = hex("01" + std::string(62, '0') + std::string(64, '0'));
  for (const char* key : kSmallOrder) {
    for (std::string_view message : {"a", "another login"}) {
      EXPECT_FALSE(Ed25519Verify(hex(key), bytes(message), constant)) << key << " " << message;
    }
  }
}

TEST(Ed25519Test, OnlyTheCanonicalSignatureVerifies) {
  const std::vector<std::uint8_t> seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::vector<std::uint8_t> key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::vector<std::uint8_t> message = bytes("login");
  std::array<std::uint8_t, 64> signature = Ed25519Sign(seed, message).value();
  EXPECT_TRUE(Ed25519Verify(key, message, signature));
  // S + L, the same scalar in a second form.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  std::array<std::uint8_t, 64> malleated = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(Ed25519Verify(key, message, malleated));
  // R replaced by a point of small order.
  std::array<std::uint8_t, 64> smallR = signature;
  const std::vector<std::uint8_t> neutral = hex(kSmallOrder[0]);
  std::copy(neutral.begin(), neutral.end(), smallR.begin());
  EXPECT_FALSE(Ed25519Verify(key, message, smallR));
}

}  // namespace
}  // namespace orv42::crypto
