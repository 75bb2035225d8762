// Replays the golden vectors of tests/data/vectors (written by the independent reference
// generator tools/gen_vectors.py) and the standard BIP-39 vectors against the engine, one test
// case per row, named after the row's input.
#include <gtest/gtest.h>

#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/pepper.h"
#include "internal/orv42/core/proof.h"
#include "internal/orv42/core/secret_check.h"
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/support/hex.h"
#include "pkg/shared/wordlists/store.h"
#include "tests/unit/common/json_file.h"
#include "tests/unit/common/vector_cases.h"

namespace orv42::core {
namespace {

using orv42::testing::Int;
using orv42::testing::LoadJSON;
using orv42::testing::Str;

// Decodes the hex column `key` of a row. Text that is not hex is recorded as a failure under the
// column's name and gives an empty vector, so the calling case runs on and may fail a second time
// on its own comparison. ASSERT_TRUE would not compile here, because it returns without a value.
std::vector<std::uint8_t> hex(const boost::json::value& v, const char* key) {
  auto bytes = support::HexDecode(Str(v, key));
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Copies each field into its own string, so the result stays valid when `text` is a temporary, as
// in the calls that pass a row's mnemonic directly.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view w : crypto::SplitFields(text)) out.emplace_back(w);
  return out;
}

// The generator records the label values it used; they must be ours.
void expectSameLabels(const boost::json::value& file) {
  // The keys are the names used in the vector files, the values the engine's constants. A label
  // added to a file's "labels" object needs an entry here as well.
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
      {"secretCheckLabel", secretCheckLabel},
      {"secretCheckAlphabet", secretCheckAlphabet},
  };
  // Walks the file's labels, not ours, so a file may record just the labels its own tables need. A
  // file with no "labels" key makes at() throw, which fails the test.
  for (const auto& member : file.at("labels").as_object()) {
    auto it = ours.find(std::string(member.key()));
    // An unknown name must stop here, since the next line dereferences the iterator. ASSERT leaves
    // this helper only; the caller goes on with its next file.
    ASSERT_NE(it, ours.end()) << member.key();
    EXPECT_EQ(member.value().as_string(), it->second) << member.key();
  }
}

// Every table the cases below come from has rows, and every file records our label values.
TEST(VectorFiles, HoldRowsAndOurLabels) {
  // A table with no rows would produce no cases and so compare nothing, which is why the sizes are
  // checked separately. Each table named by an ORV42_VECTOR_TABLE line below is listed; a new one
  // has to be added here too.
  const std::pair<const char*, std::vector<const char*>> files[] = {
      {"vectors/mnemonic.json",
       {"base_identity_mnemonic", "identity_mnemonic", "wallet_mnemonic", "mnemonic_from_entropy",
        "words_from_entropy"}},
      {"vectors/bip39.json", {"bip39_mnemonic", "bip39_from_entropy"}},
      {"bip39-standard-vectors.json", {"vectors"}},
      {"vectors/identity.json",
       {"identity_from_mnemonic", "user_identity", "device_identity", "duvo_identity", "identity_fingerprint_hash"}},
      {"vectors/proof.json", {"purpose_proof", "base_mnemonic_from_proof", "proof_user", "proof_device"}},
      {"vectors/pepper.json", {"pepper", "knock_words", "knock_words_from_pepper"}},
      {"vectors/secret_check.json", {"secret_check"}},
      {"vectors/cross_face.json", {"cross_face"}},
  };
  for (const auto& [file, tables] : files) {
    for (const char* table : tables)
      EXPECT_GT(orv42::testing::VectorTableSize(file, table), 0u) << file << " " << table;
  }
  // The two BIP-39 files are not in this list, so they need no "labels" object.
  for (const char* file :
       {"vectors/mnemonic.json", "vectors/identity.json", "vectors/proof.json", "vectors/pepper.json",
        "vectors/secret_check.json", "vectors/cross_face.json"}) {
    // The helper's messages name the label but not the file; the trace adds the file to each
    // failure.
    SCOPED_TRACE(file);
    expectSameLabels(LoadJSON(file));
  }
}

// ---------------------------------------------------------------------------------------------
// The own scheme's mnemonics

ORV42_VECTOR_TABLE(BaseIdentityMnemonic, "vectors/mnemonic.json", "base_identity_mnemonic", "secret", "passphrase");
TEST_P(BaseIdentityMnemonic, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(DeriveBaseIdentityMnemonic(Str(c, "secret"), Str(c, "passphrase")).value(), Str(c, "mnemonic"));
}

// The trailing arguments are the input columns from which the case gets its name. The expected
// mnemonic is not one of them.
ORV42_VECTOR_TABLE(IdentityMnemonic, "vectors/mnemonic.json", "identity_mnemonic", "secret", "passphrase", "index");
TEST_P(IdentityMnemonic, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(DeriveIdentityMnemonic(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index")).value(),
            Str(c, "mnemonic"));
}

ORV42_VECTOR_TABLE(WalletMnemonic, "vectors/mnemonic.json", "wallet_mnemonic", "secret", "passphrase", "word_count",
                   "stretch");
// Word count and stretch are read from the row as well, so one secret and passphrase can appear in
// several rows that differ in just these two.
TEST_P(WalletMnemonic, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(
      DeriveWalletMnemonic(Str(c, "secret"), Str(c, "passphrase"), Int(c, "word_count"), Int(c, "stretch")).value(),
      Str(c, "mnemonic"))
      << Int(c, "word_count");
}

ORV42_VECTOR_TABLE(MnemonicFromEntropy, "vectors/mnemonic.json", "mnemonic_from_entropy", "entropy_hex", "word_count");
// Starts from raw entropy, with no secret or passphrase involved. A failure here points at the
// step from bytes to words rather than at the handling of the secret.
TEST_P(MnemonicFromEntropy, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(DeriveMnemonicFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value(), Str(c, "mnemonic"));
}

ORV42_VECTOR_TABLE(WordsFromEntropy, "vectors/mnemonic.json", "words_from_entropy", "entropy_hex", "word_count");
TEST_P(WordsFromEntropy, MatchesTheReference) {
  const auto& c = GetParam().data;
  // The expected words are a JSON array here, not one joined string. Comparing vectors checks the
  // number of words, their order and their spelling.
  std::vector<std::string> want;
  for (const auto& w : c.at("words").as_array()) want.emplace_back(w.as_string());
  EXPECT_EQ(generateWordsFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value(), want);
}

// ---------------------------------------------------------------------------------------------
// BIP-39

ORV42_VECTOR_TABLE(BIP39Mnemonic, "vectors/bip39.json", "bip39_mnemonic", "secret", "passphrase", "word_count");
// Reaches the same mnemonic twice, once from the secret and passphrase and once from the row's
// recorded entropy. If only the first comparison fails, the fault lies before the entropy; if both
// routes agree but differ from the row, look at the encoding they have in common or at the row
// itself.
TEST_P(BIP39Mnemonic, BothRoutesMatchTheReference) {
  const auto& c = GetParam().data;
  std::string mnemonic = DeriveBIP39Mnemonic(Str(c, "secret"), Str(c, "passphrase"), Int(c, "word_count")).value();
  EXPECT_EQ(mnemonic, Str(c, "mnemonic"));
  // The entropy is the leading part of the standard seed; encoding it again gives the same words.
  EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value(), mnemonic);
  // Shows that the verifier accepts what the encoder produces; its refusals are tested with the
  // standard vectors below.
  EXPECT_TRUE(VerifyBIP39Checksum(split(mnemonic)));
}

ORV42_VECTOR_TABLE(BIP39FromEntropy, "vectors/bip39.json", "bip39_from_entropy", "entropy_hex", "word_count");
TEST_P(BIP39FromEntropy, MatchesTheReference) {
  const auto& c = GetParam().data;
  std::string mnemonic = DeriveBIP39MnemonicFromEntropy(hex(c, "entropy_hex"), Int(c, "word_count")).value();
  EXPECT_EQ(mnemonic, Str(c, "mnemonic")) << Str(c, "entropy_hex");
  // The verifier gets the engine's own output, not the row's text, so encoder and verifier are
  // held to the same checksum rule.
  EXPECT_TRUE(VerifyBIP39Checksum(split(mnemonic)));
}

// This file calls its input column "entropy", where the generated tables use "entropy_hex".
ORV42_VECTOR_TABLE(BIP39Standard, "bip39-standard-vectors.json", "vectors", "entropy");
TEST_P(BIP39Standard, EncodesAndVerifies) {
  const auto& c = GetParam().data;
  const std::vector<std::uint8_t> entropy = hex(c, "entropy");
  // Each word carries 11 bits. 16 bytes are 128 bits plus 4 checksum bits, 132 in all, which makes
  // 12 words; 32 bytes are 256 plus 8, 264 in all, which makes 24. Any other length would also be
  // taken as 24 words, so the table may hold only these two sizes.
  const std::int64_t count = entropy.size() == 16 ? 12 : 24;
  const std::string want = Str(c, "mnemonic");
  EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(entropy, count).value(), want);
  std::vector<std::string> words = split(want);
  EXPECT_TRUE(VerifyBIP39Checksum(words)) << want;
  // Flip the last checksum bit: the last word moves to its neighbour with the same leading bits.
  const auto& list = wordlists::FingerprintWords();
  // The position in the list is the 11-bit value the word encodes. The last word must be in the
  // list, because the index taken from it below is not checked.
  auto pos = std::find(list.begin(), list.end(), words.back()) - list.begin();
  // XOR with 1 changes the lowest bit only: an even position moves up by one and an odd one down,
  // so 3 becomes 2 and 2047 becomes 2046. In a list of 2048 words the result is still a valid
  // position.
  words.back() = list[static_cast<std::size_t>(pos ^ 1)];
  // The entropy bits are untouched, so the checksum computed from them is the same as before and
  // can no longer match. Swapping in an arbitrary word would not be as certain, since with 4
  // checksum bits about one in sixteen passes by chance.
  EXPECT_FALSE(VerifyBIP39Checksum(words)) << want;
}

// ---------------------------------------------------------------------------------------------
// Identities

ORV42_VECTOR_TABLE(IdentityFromMnemonic, "vectors/identity.json", "identity_from_mnemonic", "mnemonic", "index");
TEST_P(IdentityFromMnemonic, MatchesTheReference) {
  const auto& c = GetParam().data;
  DUVOIdentity id = DeriveIdentityFromMnemonic(split(Str(c, "mnemonic")), Int(c, "index")).value();
  EXPECT_EQ(id.FirstName, Str(c, "first_name"));
  EXPECT_EQ(id.LastName, Str(c, "last_name"));
  EXPECT_EQ(id.FullName, Str(c, "full_name"));
  EXPECT_EQ(id.UserIdentity, Str(c, "user_identity"));
  EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
  EXPECT_EQ(id.FullFP, Str(c, "full_fp"));
  // The index is an input of the call; this checks that the result carries it back unchanged.
  EXPECT_EQ(id.IdentityIndex, Int(c, "index"));
}

ORV42_VECTOR_TABLE(UserIdentity, "vectors/identity.json", "user_identity", "secret", "passphrase", "index", "version");
// Checks two entry points against one row: the full identity and the call that returns the
// fingerprint alone. Both get the same index and version, so they have to give the same
// fingerprint.
TEST_P(UserIdentity, MatchesTheReference) {
  const auto& c = GetParam().data;
  Identity id = DeriveUserIdentity(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index"), Int(c, "version")).value();
  EXPECT_EQ(id.FirstName, Str(c, "first_name"));
  EXPECT_EQ(id.LastName, Str(c, "last_name"));
  EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
  EXPECT_EQ(id.UserIdentity, Str(c, "user_identity"));
  EXPECT_EQ(
      DeriveIdentityFingerprint(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index"), Int(c, "version")).value(),
      Str(c, "fingerprint"));
}

ORV42_VECTOR_TABLE(DeviceIdentity, "vectors/identity.json", "device_identity", "secret", "passphrase", "device_id",
                   "version");
TEST_P(DeviceIdentity, MatchesTheReference) {
  const auto& c = GetParam().data;
  Identity id =
      DeriveDeviceIdentity(Str(c, "secret"), Str(c, "passphrase"), Int(c, "device_id"), Int(c, "version")).value();
  EXPECT_EQ(id.DeviceName, Str(c, "device_name"));
  EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
  // A server identity takes one more text argument, here the fixed "srv-1". Its name and
  // fingerprint must equal those of the device with the same id, so that text must not influence
  // either of them.
  Identity server =
      DeriveServerIdentity(Str(c, "secret"), Str(c, "passphrase"), "srv-1", Int(c, "device_id"), Int(c, "version"))
          .value();
  EXPECT_EQ(server.DeviceName, id.DeviceName);
  EXPECT_EQ(server.Fingerprint, id.Fingerprint);
}

// The suite name has a suffix because TEST_P needs a fixture class of that name, and DUVOIdentity
// is already the type the body uses.
ORV42_VECTOR_TABLE(DUVOIdentityVectors, "vectors/identity.json", "duvo_identity", "secret", "passphrase", "index");
// Compares the same six text columns as IdentityFromMnemonic, but starts from the secret and
// passphrase. If this fails while that suite passes, look at the steps that lead from the secret
// to the mnemonic.
TEST_P(DUVOIdentityVectors, MatchesTheReference) {
  const auto& c = GetParam().data;
  DUVOIdentity id = DeriveDUVOIdentity(Str(c, "secret"), Str(c, "passphrase"), Int(c, "index")).value();
  EXPECT_EQ(id.FirstName, Str(c, "first_name"));
  EXPECT_EQ(id.LastName, Str(c, "last_name"));
  EXPECT_EQ(id.FullName, Str(c, "full_name"));
  EXPECT_EQ(id.UserIdentity, Str(c, "user_identity"));
  EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
  EXPECT_EQ(id.FullFP, Str(c, "full_fp"));
}

ORV42_VECTOR_TABLE(IdentityFingerprintHash, "vectors/identity.json", "identity_fingerprint_hash", "fingerprint");
// The fingerprint text is the only input, so the hash is checked apart from any identity
// derivation.
TEST_P(IdentityFingerprintHash, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(GetIdentityFingerprintHash(Str(c, "fingerprint")), Str(c, "hash"));
}

// ---------------------------------------------------------------------------------------------
// Proofs and what is derived from them

ORV42_VECTOR_TABLE(PurposeProof, "vectors/proof.json", "purpose_proof", "secret", "passphrase", "purpose");
// The proof comes back as hex text and is compared as text, so the case of the hex digits counts
// too.
TEST_P(PurposeProof, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(cli::deriveProofCLI(Str(c, "secret"), Str(c, "passphrase"), Str(c, "purpose")).value(),
            Str(c, "proof_hex"));
}

ORV42_VECTOR_TABLE(BaseMnemonicFromProof, "vectors/proof.json", "base_mnemonic_from_proof", "proof_hex");
// This call takes the proof as hex text, as deriveProofCLI returns it. The two suites below decode
// the column first, because the core functions take bytes.
TEST_P(BaseMnemonicFromProof, MatchesTheReference) {
  const auto& c = GetParam().data;
  EXPECT_EQ(cli::getBaseMnemonicFromProof(Str(c, "proof_hex")).value(), Str(c, "mnemonic"));
}

ORV42_VECTOR_TABLE(ProofUser, "vectors/proof.json", "proof_user", "proof_hex", "index");
// Name and fingerprint come from separate calls on the same proof and index, and the row holds the
// expected result of both.
TEST_P(ProofUser, MatchesTheReference) {
  const auto& c = GetParam().data;
  const auto proof = hex(c, "proof_hex");
  auto [first, last] = DeriveUserNameFromProof(proof, Int(c, "index"));
  EXPECT_EQ(first, Str(c, "first_name"));
  EXPECT_EQ(last, Str(c, "last_name"));
  EXPECT_EQ(DeriveUserFingerprintFromProof(proof, Int(c, "index")), Str(c, "fingerprint"));
}

ORV42_VECTOR_TABLE(ProofDevice, "vectors/proof.json", "proof_device", "proof_hex", "device_id");
// The device counterpart of ProofUser: the same kind of proof, with a device id in place of the
// index.
TEST_P(ProofDevice, MatchesTheReference) {
  const auto& c = GetParam().data;
  const auto proof = hex(c, "proof_hex");
  EXPECT_EQ(DeriveDeviceNameFromProof(proof, Int(c, "device_id")), Str(c, "device_name"));
  EXPECT_EQ(DeriveDeviceFingerprintFromProof(proof, Int(c, "device_id")), Str(c, "fingerprint"));
}

// ---------------------------------------------------------------------------------------------
// Pepper and knock words

ORV42_VECTOR_TABLE(Pepper, "vectors/pepper.json", "pepper", "secret", "passphrase");
TEST_P(Pepper, MatchesTheReference) {
  const auto& c = GetParam().data;
  crypto::SecureBytes pepper = DerivePepper(Str(c, "secret"), Str(c, "passphrase")).value();
  // Encoded to hex because the column is hex, and so that a mismatch prints as readable text.
  EXPECT_EQ(support::HexEncode(pepper), Str(c, "pepper_hex"));
}

ORV42_VECTOR_TABLE(KnockWords, "vectors/pepper.json", "knock_words", "secret", "passphrase", "context", "count");
TEST_P(KnockWords, MatchesTheReference) {
  const auto& c = GetParam().data;
  auto words = DeriveKnockWords(Str(c, "secret"), Str(c, "passphrase"), Str(c, "context"), Int(c, "count")).value();
  // The "words" column is one joined string here, unlike the array in words_from_entropy, so the
  // derived words are joined before they are compared.
  EXPECT_EQ(JoinWords(words), Str(c, "words"));
}

ORV42_VECTOR_TABLE(KnockWordsFromPepper, "vectors/pepper.json", "knock_words_from_pepper", "pepper_hex", "context",
                   "count");
// Starts from the pepper bytes in the row, which leaves the secret and passphrase out of the
// check.
TEST_P(KnockWordsFromPepper, MatchesTheReference) {
  const auto& c = GetParam().data;
  auto words = DeriveKnockWordsFromPepper(hex(c, "pepper_hex"), Str(c, "context"), Int(c, "count")).value();
  EXPECT_EQ(JoinWords(words), Str(c, "words"));
}

// ---------------------------------------------------------------------------------------------
// The secret check of the pages

ORV42_VECTOR_TABLE(SecretCheckVectors, "vectors/secret_check.json", "secret_check", "secret", "passphrase");
// Rows are typed text: the check is of what every face derives from.
TEST_P(SecretCheckVectors, MatchesTheReference) {
  const auto& c = GetParam().data;
  // Both texts are made canonical before the check is taken. Passing the row's text directly would
  // give a different check wherever that step changes it.
  EXPECT_EQ(SecretCheck(CanonicalSecret(Str(c, "secret")), CanonicalPassphrase(Str(c, "passphrase"))), Str(c, "check"));
}

// ---------------------------------------------------------------------------------------------
// One typed secret, one text on every face; the faces themselves are replayed against the same file
// by the end-to-end and browser tests.

TEST(CrossFaceWhiteSpace, IsTheReferenceList) {
  // The code points are widened to one integer type so that the two lists can be compared as
  // vectors. Order and repeats count, so a list with the same members in another order fails.
  const boost::json::value file = LoadJSON("vectors/cross_face.json");
  std::vector<std::int64_t> reference;
  for (const auto& cp : file.at("white_space").as_array()) reference.push_back(cp.to_number<std::int64_t>());
  EXPECT_EQ(reference, std::vector<std::int64_t>(crypto::kWhiteSpace.begin(), crypto::kWhiteSpace.end()));
}

// Cases are named by the row's "name" column instead of its typed text.
ORV42_VECTOR_TABLE(CrossFaceVectors, "vectors/cross_face.json", "cross_face", "name");
// The canonical texts are computed once and feed everything after them. They are compared first,
// so a failure shows whether the text itself is wrong or only the check or proof derived from it.
TEST_P(CrossFaceVectors, TypedTextBecomesTheReferenceText) {
  const auto& c = GetParam().data;
  const std::string secret = CanonicalSecret(Str(c, "secret"));
  const std::string passphrase = CanonicalPassphrase(Str(c, "passphrase"));
  EXPECT_EQ(secret, Str(c, "canonical_secret"));
  EXPECT_EQ(passphrase, Str(c, "canonical_passphrase"));
  EXPECT_EQ(SecretCheck(secret, passphrase), Str(c, "check"));
  support::Result<std::string> wallet = cli::deriveProofCLI(secret, passphrase, "wallet");
  // The result is dereferenced below, so a failed derivation has to end the case here.
  ASSERT_TRUE(wallet.has_value());
  EXPECT_EQ(*wallet, Str(c, "wallet_proof_hex"));
}

}  // namespace
}  // namespace orv42::core
