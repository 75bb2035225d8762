// The Dilithium5 public key from a private key, against key pairs of a reference implementation
// (including a private key of arbitrary bytes), and Ed25519 key pairs against RFC 8032.
#include "internal/orv42/crypto/dilithium5.h"

#include <gtest/gtest.h>

#include "internal/orv42/crypto/ed25519.h"
#include "internal/orv42/support/hex.h"
#include "tests/unit/common/json_file.h"

namespace orv42::crypto {
namespace {

TEST(Dilithium5Test, PublicKeysMatchTheReferenceImplementation) {
  const boost::json::value file = orv42::testing::LoadJSON("dilithium5-keys.json");
  const auto& pairs = file.at("keypairs").as_array();
  // Pins the number of pairs, so a shortened file cannot pass by checking less.
  ASSERT_EQ(pairs.size(), 3u);
  for (const auto& pair : pairs) {
    const auto sk = support::HexDecode(orv42::testing::Str(pair, "sk_hex")).value();
    const std::string want = orv42::testing::Str(pair, "pk_hex");
    support::Result<dilithium5::PublicKey> pk = dilithium5::PublicKeyFromPrivateKey(sk);
    ASSERT_TRUE(pk);
    EXPECT_EQ(support::HexEncode(*pk), want);
  }
}

TEST(Dilithium5Test, OnlyTheLengthIsChecked) {
  // One byte short here and one byte over below; a private key has 4864 bytes.
  EXPECT_FALSE(dilithium5::PublicKeyFromPrivateKey(std::vector<std::uint8_t>(4863)));
  EXPECT_FALSE(dilithium5::PublicKeyFromPrivateKey(std::vector<std::uint8_t>(4865)));
  // All-ones bytes decode to the most negative coefficients (-5) everywhere.
  std::vector<std::uint8_t> extreme(dilithium5::kPrivateKeyBytes, 0xff);
  // In the two secret vectors each coefficient is a 3-bit field stored as 2 minus its value, so a
  // field of 7 reads as 2 - 7 = -5. Generated keys stay within -2 to 2, but such a key must still
  // be computed with, not refused.
  support::Result<dilithium5::PublicKey> pk = dilithium5::PublicKeyFromPrivateKey(extreme);
  ASSERT_TRUE(pk);
  // rho is copied unchanged from the private key to the public one, so these 32 bytes can be
  // checked without a reference result.
  EXPECT_TRUE(std::equal(extreme.begin(), extreme.begin() + 32, pk->begin()));  // rho comes first
}

TEST(Ed25519Test, KeyPairsFromRFC8032Seeds) {
  const std::pair<const char*, const char*> vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& [seedHex, publicHex] : vectors) {
    const auto seed = support::HexDecode(seedHex).value();
    Ed25519KeyPair pair = Ed25519FromSeed(seed).value();
    EXPECT_EQ(support::HexEncode(pair.publicKey), publicHex);
    // The 64-byte private key is the seed followed by the public key, so its expected hex is the
    // two strings joined.
    EXPECT_EQ(support::HexEncode(pair.privateKey), std::string(seedHex) + publicHex);
  }
  // A seed has 32 bytes; one byte less must give an error, not a padded key.
  EXPECT_FALSE(Ed25519FromSeed(std::vector<std::uint8_t>(31)));
}

}  // namespace
}  // namespace orv42::crypto
