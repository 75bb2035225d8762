// Replays the golden vectors of tests/data/vectors (written by the independent reference
// generator tools/gen_vectors.py) and the standard BIP-39 vectors against the engine.
#include <gtest/gtest.h>

#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/pepper.h"
#include "internal/orv42/core/proof.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/support/hex.h"
#include "pkg/shared/wordlists/store.h"
#include "tests/unit/common/json_file.h"

namespace orv42::core {
namespace {

using orv42::testing::Int;
using orv42::testing::LoadJSON;
using orv42::testing::Str;

std::vector<std::uint8_t> hex(const boost::json::value& v, const char* key) {
  auto bytes = support::HexDecode(Str(v, key));
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view w : crypto::SplitFields(text)) out.emplace_back(w);
  return out;
}

const boost::json::array& cases(const boost::json::value& file, const char* name) {
  const boost::json::array& list = file.at(name).as_array();
  EXPECT_FALSE(list.empty()) << name;
  return list;
}

// The generator records the label values it used; they must be ours.
void expectSameLabels(const boost::json::value& file) {
  const std::map<std::string, std::string_view> ours = {
      {"deterministicSaltLabel", deterministicSaltLabel},
      {"saltDerivationInfo", saltDerivationInfo},
      {"wordDerivationInfo", wordDerivationInfo},
      {"baseIdentityContext", baseIdentityContext},
      {"identityContextPrefix", identityContextPrefix},
      {"walletContextPrefix", walletContextPrefix},
      {"userTagPrefix", userTagPrefix},
      {"identityFingerprintSaltPrefix", identityFingerprintSaltPrefix},
      {"identityFingerprintTagPrefix", identityFingerprintTagPrefix},
      {"deviceNameTagPrefix", deviceNameTagPrefix},
      {"deviceFingerprintTagPrefix", deviceFingerprintTagPrefix},
      {"proofSaltPrefix", proofSaltPrefix},
      {"proofSaltSuffix", proofSaltSuffix},
      {"userNameProofInfo", userNameProofInfo},
      {"userFingerprintProofInfo", userFingerprintProofInfo},
      {"deviceNameProofInfo", deviceNameProofInfo},
      {"deviceFingerprintProofInfo", deviceFingerprintProofInfo},
      {"pepperDerivationLabel", pepperDerivationLabel},
      {"pepperSaltInfo", pepperSaltInfo},
      {"knockSaltSuffix", knockSaltSuffix},
      {"knockDerivationInfo", knockDerivationInfo},
  };
  for (const auto& member : file.at("labels").as_object()) {
    auto it = ours.find(std::string(member.key()));
    ASSERT_NE(it, ours.end()) << member.key();
    EXPECT_EQ(member.value().as_string(), it->second) << member.key();
  }
}

TEST(MnemonicVectors, OwnSchemeMatchesTheReference) {
  const boost::json::value file = LoadJSON("vectors/mnemonic.json");
  expectSameLabels(file);
  for (const auto& c : cases(file, "base_identity_mnemonic")) {
    EXPECT_EQ(DeriveBaseIdentityMnemonic(Str(c, "secret"), Str(c, "passphrase")).value(), Str(c, "mnemonic"));
  }
  for (const auto& c : cases(file, "identity_mnemonic")) {
    EXPECT_EQ(DeriveIdentityMnemonic(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index")).value(),
              Str(c, "mnemonic"));
  }
  for (const auto& c : cases(file, "wallet_mnemonic")) {
    EXPECT_EQ(DeriveWalletMnemonic(Str(c, "secret"), Str(c, "passphrase"), Int(c, "word_count"), Int(c, "stretch")).value(),
              Str(c, "mnemonic"))
        << Int(c, "word_count");
  }
  for (const auto& c : cases(file, "mnemonic_from_entropy")) {
    EXPECT_EQ(DeriveMnemonicFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value(), Str(c, "mnemonic"));
  }
  for (const auto& c : cases(file, "words_from_entropy")) {
    std::vector<std::string> want;
    for (const auto& w : c.at("words").as_array()) want.emplace_back(w.as_string());
    EXPECT_EQ(generateWordsFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value(), want);
  }
}

TEST(BIP39Vectors, BothRoutesMatchTheReference) {
  const boost::json::value file = LoadJSON("vectors/bip39.json");
  for (const auto& c : cases(file, "bip39_mnemonic")) {
    std::string mnemonic = DeriveBIP39Mnemonic(Str(c, "secret"), Str(c, "passphrase"), Int(c, "word_count")).value();
    EXPECT_EQ(mnemonic, Str(c, "mnemonic"));
    // The entropy is the leading part of the standard seed; encoding it again gives the same words.
    EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value(), mnemonic);
    EXPECT_TRUE(VerifyBIP39Checksum(split(mnemonic)));
  }
  for (const auto& c : cases(file, "bip39_from_entropy")) {
    std::string mnemonic = DeriveBIP39MnemonicFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value();
    EXPECT_EQ(mnemonic, Str(c, "mnemonic")) << Str(c, "entropy_hex");
    EXPECT_TRUE(VerifyBIP39Checksum(split(mnemonic)));
  }
}

TEST(BIP39Vectors, StandardVectorsEncodeAndVerify) {
  const boost::json::value file = LoadJSON("bip39-standard-vectors.json");
  for (const auto& c : cases(file, "vectors")) {
    const std::vector<std::uint8_t> entropy = hex(c, "entropy");
    const std::int64_t count = entropy.size() == 16 ? 12 : 24;
    const std::string want = Str(c, "mnemonic");
    EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(entropy, count).value(), want);
    std::vector<std::string> words = split(want);
    EXPECT_TRUE(VerifyBIP39Checksum(words)) << want;
    // Flip the last checksum bit: the last word moves to its neighbour with the same leading bits.
    const auto& list = wordlists::FingerprintWords();
    auto pos = std::find(list.begin(), list.end(), words.back()) - list.begin();
    words.back() = list[static_cast<std::size_t>(pos ^ 1)];
    EXPECT_FALSE(VerifyBIP39Checksum(words)) << want;
  }
}

TEST(IdentityVectors, AllFamiliesMatchTheReference) {
  const boost::json::value file = LoadJSON("vectors/identity.json");
  expectSameLabels(file);
  for (const auto& c : cases(file, "identity_from_mnemonic")) {
    DUVOIdentity id = DeriveIdentityFromMnemonic(split(Str(c, "mnemonic")), Int(c, "index")).value();
    EXPECT_EQ(id.FirstName, Str(c, "first_name"));
    EXPECT_EQ(id.LastName, Str(c, "last_name"));
    EXPECT_EQ(id.FullName, Str(c, "full_name"));
    EXPECT_EQ(id.UserIdentity, Str(c, "user_identity"));
    EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
    EXPECT_EQ(id.FullFP, Str(c, "full_fp"));
    EXPECT_EQ(id.IdentityIndex, Int(c, "index"));
  }
  for (const auto& c : cases(file, "user_identity")) {
    Identity id = DeriveUserIdentity(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index"), Int(c, "version")).value();
    EXPECT_EQ(id.FirstName, Str(c, "first_name"));
    EXPECT_EQ(id.LastName, Str(c, "last_name"));
    EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
    EXPECT_EQ(id.UserIdentity, Str(c, "user_identity"));
    EXPECT_EQ(DeriveIdentityFingerprint(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index"), Int(c, "version")).value(),
              Str(c, "fingerprint"));
  }
  for (const auto& c : cases(file, "device_identity")) {
    Identity id =
        DeriveDeviceIdentity(Str(c, "secret"), Str(c, "passphrase"), Int(c, "device_id"), Int(c, "version")).value();
    EXPECT_EQ(id.DeviceName, Str(c, "device_name"));
    EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
    Identity server =
        DeriveServerIdentity(Str(c, "secret"), Str(c, "passphrase"), "srv-1", Int(c, "device_id"), Int(c, "version")).value();
    EXPECT_EQ(server.DeviceName, id.DeviceName);
    EXPECT_EQ(server.Fingerprint, id.Fingerprint);
  }
  for (const auto& c : cases(file, "duvo_identity")) {
    DUVOIdentity id = DeriveDUVOIdentity(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index")).value();
    EXPECT_EQ(id.FirstName, Str(c, "first_name"));
    EXPECT_EQ(id.LastName, Str(c, "last_name"));
    EXPECT_EQ(id.FullName, Str(c, "full_name"));
    EXPECT_EQ(id.UserIdentity, Str(c, "user_identity"));
    EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
    EXPECT_EQ(id.FullFP, Str(c, "full_fp"));
  }
  for (const auto& c : cases(file, "identity_fingerprint_hash")) {
    EXPECT_EQ(GetIdentityFingerprintHash(Str(c, "fingerprint")), Str(c, "hash"));
  }
}

TEST(ProofVectors, ProofsAndProofDerivationsMatchTheReference) {
  const boost::json::value file = LoadJSON("vectors/proof.json");
  expectSameLabels(file);
  for (const auto& c : cases(file, "purpose_proof")) {
    EXPECT_EQ(cli::deriveProofCLI(Str(c, "secret"), Str(c, "passphrase"), Str(c, "purpose")).value(), Str(c, "proof_hex"));
  }
  for (const auto& c : cases(file, "base_mnemonic_from_proof")) {
    EXPECT_EQ(cli::getBaseMnemonicFromProof(Str(c, "proof_hex")).value(), Str(c, "mnemonic"));
  }
  for (const auto& c : cases(file, "proof_user")) {
    const auto proof = hex(c, "proof_hex");
    auto [first, last] = DeriveUserNameFromProof(proof, Int(c, "index"));
    EXPECT_EQ(first, Str(c, "first_name"));
    EXPECT_EQ(last, Str(c, "last_name"));
    EXPECT_EQ(DeriveUserFingerprintFromProof(proof, Int(c, "index")), Str(c, "fingerprint"));
  }
  for (const auto& c : cases(file, "proof_device")) {
    const auto proof = hex(c, "proof_hex");
    EXPECT_EQ(DeriveDeviceNameFromProof(proof, Int(c, "device_id")), Str(c, "device_name"));
    EXPECT_EQ(DeriveDeviceFingerprintFromProof(proof, Int(c, "device_id")), Str(c, "fingerprint"));
  }
}

TEST(PepperVectors, PepperAndKnockWordsMatchTheReference) {
  const boost::json::value file = LoadJSON("vectors/pepper.json");
  expectSameLabels(file);
  for (const auto& c : cases(file, "pepper")) {
    crypto::SecureBytes pepper = DerivePepper(Str(c, "secret"), Str(c, "passphrase")).value();
    EXPECT_EQ(support::HexEncode(pepper), Str(c, "pepper_hex"));
  }
  for (const auto& c : cases(file, "knock_words")) {
    auto words = DeriveKnockWords(Str(c, "secret"), Str(c, "passphrase"), Str(c, "context"), Int(c, "count")).value();
    EXPECT_EQ(JoinWords(words), Str(c, "words"));
  }
  for (const auto& c : cases(file, "knock_words_from_pepper")) {
    auto words = DeriveKnockWordsFromPepper(hex(c, "pepper_hex"), Str(c, "context"), Int(c, "count")).value();
    EXPECT_EQ(JoinWords(words), Str(c, "words"));
  }
}

}  // namespace
}  // namespace orv42::core
