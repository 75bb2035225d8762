// Approval keys against the independent reference (tests/data/vectors/approval_key.json): the key of
// a typed secret for the identity its base proof gives, the signed text and the signatures; then a
// signature checked against every field it binds.
#include <gtest/gtest.h>

#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/support/hex.h"
#include "tests/unit/common/json_file.h"
#include "tests/unit/common/vector_cases.h"

namespace orv42::core {
namespace {

using orv42::testing::Int;
using orv42::testing::LoadJSON;
using orv42::testing::Str;

// Each golden row is walked through the approval chain one stage at a time, and each stage is
// compared with the value recorded for it, so the first failing line shows where the two sides
// part. The first table goes from typed secret to base proof, user identity, seed and public key;
// the second starts from recorded seeds and covers the signed text, signing and verifying. The
// last test reads no file and works with two seeds of its own. Hex that does not decode is
// recorded as a failure and read as an empty vector, so the test goes on to its next check.
std::vector<std::uint8_t> bytesOf(const boost::json::value& v, const char* key) {
  auto bytes = support::HexDecode(Str(v, key));
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(ApprovalKeyVectorFile, HasRowsAndOurLabels) {
  EXPECT_GT(orv42::testing::VectorTableSize("vectors/approval_key.json", "approval_keys"), 0u);
  EXPECT_GT(orv42::testing::VectorTableSize("vectors/approval_key.json", "signatures"), 0u);
  const boost::json::value file = LoadJSON("vectors/approval_key.json");
  const auto& labels = file.at("labels");
  // Comparing the constants by name tells a changed label or iteration count apart from a fault in
  // the derivation, which would otherwise show only as wrong keys.
  EXPECT_EQ(Str(labels, "approvalKeySaltPrefix"), approvalKeySaltPrefix);
  EXPECT_EQ(Str(labels, "approvalKeySaltSuffix"), approvalKeySaltSuffix);
  EXPECT_EQ(Str(labels, "approvalSignatureLabel"), approvalSignatureLabel);
  EXPECT_EQ(Int(file, "iterations"), approvalKeyIterations);
}

ORV42_VECTOR_TABLE(ApprovalKeyVectors, "vectors/approval_key.json", "approval_keys", "name");
TEST_P(ApprovalKeyVectors, TypedSecretGivesTheReferenceIdentityAndKey) {
  const auto& c = GetParam().data;
  const std::string secret = CanonicalSecret(Str(c, "secret"));
  // The row holds no canonical form for the passphrase, so a wrong one first shows as a wrong base
  // proof below.
  const std::string passphrase = CanonicalPassphrase(Str(c, "passphrase"));
  EXPECT_EQ(secret, Str(c, "canonical_secret"));
  support::Result<std::string> proof = cli::deriveProofCLI(secret, passphrase, "base");
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, Str(c, "base_proof_hex"));
  // The identity is worked out from the recorded proof, not the computed one, so a wrong proof
  // above does not also break the identity check.
  const std::vector<std::uint8_t> proofBytes = bytesOf(c, "base_proof_hex");
  support::Result<std::string> user = UserIdentityFromBaseProof(proofBytes, Int(c, "index"));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, Str(c, "user"));
  // The seed takes the identity derived just above, so when identity, seed and key all fail, the
  // identity is the place to look first.
  support::Result<crypto::SecureBytes> seed = DeriveApprovalSeed(secret, passphrase, *user);
  ASSERT_TRUE(seed);
  EXPECT_EQ(support::HexEncode(*seed), Str(c, "seed_hex"));
  support::Result<ApprovalPublicKey> key = ApprovalPublicKeyOf(*seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(support::HexEncode(*key), Str(c, "public_key_hex"));
}

ORV42_VECTOR_TABLE(ApprovalSignatureVectors, "vectors/approval_key.json", "signatures", "name");
TEST_P(ApprovalSignatureVectors, SignsAndVerifiesAsTheReference) {
  const auto& c = GetParam().data;
  const std::string message = ApprovalMessage(Str(c, "code"), Str(c, "user"), Str(c, "server_addr"), Str(c, "server_id"));
  // The signed text is compared by itself because SignApproval takes the fields and not the text;
  // a wrong layout then shows here before it shows as a wrong signature.
  EXPECT_EQ(support::HexEncode(crypto::AsBytes(message)), Str(c, "message_hex"));
  const std::vector<std::uint8_t> seed = bytesOf(c, "seed_hex");
  support::Result<ApprovalSignature> signature =
      SignApproval(seed, Str(c, "code"), Str(c, "user"), Str(c, "server_addr"), Str(c, "server_id"));
  ASSERT_TRUE(signature);
  // A byte-for-byte match needs signing to be deterministic: the same seed and fields must give
  // the same signature on each run.
  EXPECT_EQ(support::HexEncode(*signature), Str(c, "signature_hex"));
  ApprovalPublicKey key{};
  const std::vector<std::uint8_t> pub = bytesOf(c, "public_key_hex");
  // The copy below writes into an array of fixed size, so a longer key in the row has to stop the
  // test here.
  ASSERT_EQ(pub.size(), key.size());
  std::copy(pub.begin(), pub.end(), key.begin());
  // The recorded signature is verified, not the one just made, so signer and verifier cannot agree
  // on a shared mistake.
  EXPECT_TRUE(VerifyApproval(key, Str(c, "code"), Str(c, "user"), Str(c, "server_addr"), Str(c, "server_id"),
                             bytesOf(c, "signature_hex")));
}

// A signature holds for one login only: any field changed, a byte of the signature changed, another
// key, or a signature or key of the wrong size is refused.
TEST(ApprovalSignature, RefusedWhenAnythingItBindsDiffers) {
  std::vector<std::uint8_t> seed(32, 7), other(32, 8);
  const ApprovalPublicKey key = ApprovalPublicKeyOf(seed).value();
  const ApprovalPublicKey otherKey = ApprovalPublicKeyOf(other).value();
  struct Login {
    std::string code, user, addr, id;
  };
  const Login signedFor{"c0ffee", "ada.lovelace:word-word.duvo", "login.example.org:8443", "srv-1"};
  const ApprovalSignature signature =
      SignApproval(seed, signedFor.code, signedFor.user, signedFor.addr, signedFor.id).value();
  auto verifies = [&](const Login& l, const ApprovalPublicKey& k, std::span<const std::uint8_t> sig) {
    return VerifyApproval(k, l.code, l.user, l.addr, l.id, sig);
  };
  // Without this accepted login, a verifier that refused everything would pass all the checks
  // below.
  ASSERT_TRUE(verifies(signedFor, key, signature));
  // Each entry changes one field and keeps the other three. The user entry differs only in the
  // case of its last letter, so identities must be compared exactly.
  const std::pair<const char*, Login> tampered[] = {
      {"code", {"c0ffef", signedFor.user, signedFor.addr, signedFor.id}},
      {"user", {signedFor.code, "ada.lovelace:word-word.duvO", signedFor.addr, signedFor.id}},
      {"server address", {signedFor.code, signedFor.user, "login.example.org:8444", signedFor.id}},
      {"server ID", {signedFor.code, signedFor.user, signedFor.addr, "srv-2"}},
      {"server ID emptied", {signedFor.code, signedFor.user, signedFor.addr, ""}},
  };
  for (const auto& [what, login] : tampered) EXPECT_FALSE(verifies(login, key, signature)) << what;
  EXPECT_FALSE(verifies(signedFor, otherKey, signature)) << "another key";
  // Bytes 0 and 63 are the two ends of the signature and 31 closes its first half. Flipping the
  // lowest bit is sure to change the byte, whatever its value.
  for (std::size_t i : {0u, 31u, 63u}) {
    ApprovalSignature flipped = signature;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(verifies(signedFor, key, flipped)) << "signature byte " << i;
  }
  EXPECT_FALSE(verifies(signedFor, key, std::span(signature).first(63))) << "short signature";
  EXPECT_FALSE(verifies(signedFor, key, {})) << "no signature";
}

}  // namespace
}  // namespace orv42::core
