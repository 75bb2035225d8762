// Server key derivation against the reference generator's vectors, and its edge cases.
#include "internal/orv42/core/server_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/core/server_labels.h"
#include "tests/unit/common/capture.h"
#include "tests/unit/common/json_file.h"
#include "tests/unit/common/vector_cases.h"

namespace orv42::core {
namespace {

using orv42::testing::Int;
using orv42::testing::LoadJSON;
using orv42::testing::Str;

// Server keys are derived from recorded proofs and compared field by field with the golden rows,
// then rebuilt by hand from hash and HKDF calls and compared with the single call that also
// returns an identity. A derivation runs in two steps, since the server ID is worked out first and
// passed in to the key step. The Dilithium public keys are matched by row number against a second
// file of digests, so both files must keep the same order. Standard error is captured around the
// key derivations, both to keep it quiet and to check what is logged.
std::vector<std::uint8_t> hex(const boost::json::value& v, const char* key) {
  return support::HexDecode(Str(v, key)).value();
}

// The key step takes the server ID as an argument, so it is derived here from the same proof and
// device. A proof that is not 32 bytes long has no result to take, so tests of bad lengths call
// the key step directly.
ServerSetupResult derive(const std::vector<std::uint8_t>& proof, std::int64_t deviceID) {
  orv42::testing::CaptureFd err(2);  // keep the three log lines out of the test output
  ServerSetupResult r = deriveServerKeysFromProof(proof, deriveServerIDFromProof(proof, deviceID), deviceID).value();
  err.Finish();
  return r;
}

// The Dilithium5 public keys are not in the Python reference; they come from our module, checked
// against a reference implementation in the crypto tests, and are pinned here by digest.
// ORV42_UPDATE_GOLDEN=1 rewrites the pinned digests (review the change before committing it).
void updatePinnedDilithiumKeys(const boost::json::array& cases) {
  boost::json::array digests;
  // Digests are added in row order, because the vector test finds its digest by row number alone.
  for (const auto& c : cases) {
    ServerSetupResult r = derive(hex(c, "proof_hex"), Int(c, "device_id"));
    digests.emplace_back(support::HexEncode(crypto::Sha3_256(r.DilithiumPublic)));
  }
  boost::json::object out;
  out["source"] = "SHA3-256 of the Dilithium5 public keys of the server_keys cases in vectors/server.json, from "
                  "internal/orv42/crypto/dilithium5 (checked against reference key pairs in dilithium5-keys.json)";
  out["dilithium_public_sha3_256"] = digests;
  // The stream is a temporary, so it is flushed and closed when this statement ends, and the
  // calling test can read the new file at once.
  std::ofstream(ORV42_SOURCE_DIR "/tests/data/server-dilithium-public.json") << boost::json::serialize(out) << "\n";
}

// The pinned digests follow the rows of the server_keys table one for one.
TEST(ServerKeysTest, PinnedDilithiumDigestsCoverEveryReferenceCase) {
  const boost::json::value file = LoadJSON("vectors/server.json");
  // The rewrite has to come before the pinned file is loaded, so that the same run compares
  // against the new digests. Setting the variable to anything, even to nothing, is enough to start
  // it.
  if (std::getenv("ORV42_UPDATE_GOLDEN") != nullptr) updatePinnedDilithiumKeys(file.at("server_keys").as_array());
  const boost::json::value pinned = LoadJSON("server-dilithium-public.json");
  // Two empty lists would have equal sizes, so the sizes alone would not prove that anything is
  // covered.
  EXPECT_FALSE(file.at("server_keys").as_array().empty());
  EXPECT_EQ(file.at("server_keys").as_array().size(), pinned.at("dilithium_public_sha3_256").as_array().size());
}

// A 32-byte proof is 64 hex digits, and a name part is cut at 40, so a case is called by the first
// 40 digits, "_" and the device ID.
ORV42_VECTOR_TABLE(ServerKeysVectors, "vectors/server.json", "server_keys", "proof_hex", "device_id");
TEST_P(ServerKeysVectors, MatchTheReferenceAndThePinnedDilithiumKey) {
  const auto& c = GetParam().data;
  const boost::json::value pinned = LoadJSON("server-dilithium-public.json");
  const auto& digests = pinned.at("dilithium_public_sha3_256").as_array();
  // Rows added without new digests must stop here, before the lookup by index further down.
  ASSERT_LT(GetParam().index, digests.size());
  const auto proof = hex(c, "proof_hex");
  const std::int64_t device = Int(c, "device_id");
  EXPECT_EQ(deriveServerIDFromProof(proof, device), Str(c, "server_id"));
  ServerSetupResult r = derive(proof, device);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.ServerID, Str(c, "server_id"));
  EXPECT_EQ(r.Fingerprint, Str(c, "fingerprint"));
  EXPECT_EQ(r.DeviceName, Str(c, "device_name"));
  // The digest covers the whole private key, and the 96-byte prefix on the next line shows whether
  // a mismatch already begins in its first fields.
  EXPECT_EQ(support::HexEncode(crypto::Sha3_256(r.DilithiumPrivate)), Str(c, "dilithium_private_sha3_256"));
  EXPECT_EQ(support::HexEncode(std::span(r.DilithiumPrivate.data(), 96)), Str(c, "dilithium_private_prefix_hex"));
  EXPECT_EQ(support::HexEncode(r.Ed25519Public), Str(c, "ed25519_public_hex"));
  EXPECT_EQ(support::HexEncode(r.Ed25519Private), Str(c, "ed25519_private_hex"));
  EXPECT_EQ(support::HexEncode(r.Pepper), Str(c, "pepper_hex"));
  EXPECT_EQ(r.MasterMnemonic, Str(c, "master_mnemonic"));
  EXPECT_EQ(support::HexEncode(crypto::Sha3_256(r.DilithiumPublic)), digests[GetParam().index].as_string());
  EXPECT_EQ(r.DilithiumPublic.size(), 2592u);
  // Both Dilithium keys begin with the same 32-byte public seed, so a pair whose halves come from
  // different runs is caught here.
  EXPECT_TRUE(std::equal(r.DilithiumPrivate.begin(), r.DilithiumPrivate.begin() + 32, r.DilithiumPublic.begin()));
  // The 64-byte Ed25519 private key is the 32-byte seed followed by the public key, so its second
  // half must repeat the public one.
  EXPECT_TRUE(std::equal(r.Ed25519Public.begin(), r.Ed25519Public.end(), r.Ed25519Private.begin() + 32));
  EXPECT_TRUE(r.Error.empty());
}

TEST(ServerKeysTest, DeterministicAndSeparatedByDevice) {
  std::vector<std::uint8_t> proof(32);
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(0xA0 + i);
  const ServerSetupResult a = derive(proof, 1000);
  const ServerSetupResult again = derive(proof, 1000);
  const ServerSetupResult b = derive(proof, 1001);
  // The JSON text holds every key and name but no time, so one comparison covers the whole result.
  EXPECT_EQ(a.ToJSON(), again.ToJSON());
  EXPECT_NE(a.ServerID, b.ServerID);
  EXPECT_NE(a.DeviceName, b.DeviceName);
  EXPECT_NE(a.Fingerprint, b.Fingerprint);
  EXPECT_NE(a.DilithiumPrivate, b.DilithiumPrivate);
  EXPECT_NE(a.Ed25519Private, b.Ed25519Private);
  EXPECT_NE(a.Pepper, b.Pepper);
  EXPECT_NE(a.MasterMnemonic, b.MasterMnemonic);
  // The server ID hashes the device ID without padding, the key materials use "%07d" as info.
  std::vector<std::uint8_t> idInput = proof;
  // The hashed input is the 32 proof bytes, then the label, then "1000" as plain decimal digits.
  // The first 16 bytes of the digest, written as 32 hex digits, are the server ID.
  for (char ch : std::string(serverIDDerivationLabel) + "1000") idInput.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(a.ServerID, support::HexEncode(std::span(crypto::Sha3_256(idInput).data(), 16)));
  // The same device becomes "0001000" here. Changing either form would give existing servers
  // another ID or another pepper.
  auto pepper = crypto::HKDF(crypto::Digest::Sha3_256, proof, crypto::AsBytes(pepperDerivationSalt),
                             crypto::AsBytes("0001000"), 32).value();
  EXPECT_EQ(a.Pepper, std::vector<std::uint8_t>(pepper.begin(), pepper.end()));
}

TEST(ServerKeysTest, WrongProofLengthIsRefusedBeforeAnythingIsLogged) {
  // 31 and 33 are one byte off on each side, and 0 is the empty proof. The other arguments are
  // acceptable, so only the length can cause the refusal.
  for (std::size_t len : {31u, 33u, 0u}) {
    orv42::testing::CaptureFd err(2);
    support::Result<ServerSetupResult> r = deriveServerKeysFromProof(std::vector<std::uint8_t>(len, 1), "id", 1000);
    EXPECT_EQ(err.Finish(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "proof must be 32 bytes");
  }
}

// The proof road's one call gives the same names and keys as the separate derivations it stands for.
TEST(ServerKeysTest, IdentityFromProofMatchesTheSeparateDerivations) {
  const boost::json::value doc = LoadJSON("vectors/server.json");
  const boost::json::array& cases = doc.at("server_keys").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> proof = hex(c, "proof_hex");
    const std::int64_t device = Int(c, "device_id");
    // The rows are looped over inside one test, so the device ID is attached to each failure to
    // tell which row it came from.
    SCOPED_TRACE(device);
    orv42::testing::CaptureFd err(2);
    // Version 3 is neither the default 0 nor a value from the row, so finding it in the identity
    // shows that the argument was passed on.
    support::Result<ServerIdentityFromProof> one = DeriveServerIdentityFromProof(proof, device, 3);
    // The capture is finished before derive runs below, because derive captures the same
    // descriptor for itself.
    const std::string log = err.Finish();
    ASSERT_TRUE(one) << one.error().message();
    const ServerSetupResult separate = derive(proof, device);
    const Identity& id = one->identity;
    EXPECT_EQ(id.Type, "server");
    EXPECT_EQ(id.Index, device);
    EXPECT_EQ(id.DeviceID, device);
    EXPECT_EQ(id.Version, 3);
    EXPECT_EQ(id.ServerID, Str(c, "server_id"));
    EXPECT_EQ(id.Fingerprint, Str(c, "fingerprint"));
    EXPECT_EQ(id.DeviceName, Str(c, "device_name"));
    EXPECT_EQ(id.DilithiumPublicKey, separate.DilithiumPublic);
    EXPECT_EQ(id.Ed25519PublicKey, separate.Ed25519Public);
    // The creation time does not come from the proof, so it can only be checked for being set.
    EXPECT_GT(id.CreatedAt, 0);
    EXPECT_EQ(one->keys.ToJSON(), separate.ToJSON());
    EXPECT_NE(log.find("   Server ID: " + id.ServerID + "\n"), std::string::npos);
    EXPECT_EQ(log.find(one->keys.MasterMnemonic), std::string::npos);
  }
  orv42::testing::CaptureFd err(2);
  // The single call keeps the rule of the key step: a short proof gives the same message, and
  // nothing is logged before it.
  support::Result<ServerIdentityFromProof> shortProof = DeriveServerIdentityFromProof(std::vector<std::uint8_t>(31, 1), 1000, 1);
  EXPECT_EQ(err.Finish(), "");
  ASSERT_FALSE(shortProof);
  EXPECT_EQ(shortProof.error().message(), "proof must be 32 bytes");
}

TEST(ServerKeysTest, LogLinesNameOnlyThePublicParts) {
  const std::vector<std::uint8_t> proof(32, 7);
  orv42::testing::CaptureFd err(2);
  // The server ID is used as given and is not checked against the proof, so a short made-up one
  // will do.
  ServerSetupResult r = deriveServerKeysFromProof(proof, "srv", 1234).value();
  const std::string log = err.Finish();
  // The log shows the device ID padded to seven digits, 1234 as 0001234, the same form the key
  // derivation uses.
  EXPECT_NE(log.find("🔍 Derived server authentication material for device 0001234\n"), std::string::npos);
  EXPECT_NE(log.find("   Auth Fingerprint: " + r.Fingerprint + " (for this session only)\n"), std::string::npos);
  EXPECT_NE(log.find("   Auth Device Name: " + r.DeviceName + " (for this session only)\n"), std::string::npos);
  // Searching for an empty text succeeds at position 0, so these two checks also fail if the
  // mnemonic or the pepper comes back empty.
  EXPECT_EQ(log.find(r.MasterMnemonic), std::string::npos);
  EXPECT_EQ(log.find(support::HexEncode(r.Pepper)), std::string::npos);
}

TEST(ServerSetupResultTest, JSONShowsEmptyBytesAsNull) {
  ServerSetupResult r;
  r.Success = true;
  r.ServerID = "abc";
  r.Fingerprint = "a-b-c-d";
  r.Ed25519Public = {1, 2, 3};
  // Empty byte fields are written as null and the empty mnemonic as "", and neither is left out.
  // Three bytes fill a base64 group exactly, so "AQID" has no padding.
  EXPECT_EQ(r.ToJSON(),
            R"({"success":true,"server_id":"abc","fingerprint":"a-b-c-d","dilithium_public":null,)"
            R"("ed25519_public":"AQID","dilithium_private":null,"ed25519_private":null,"pepper":null,"master_mnemonic":""})");
  r.Pepper = {9};
  r.MasterMnemonic = "00";
  // Wiping must leave the members empty, not merely overwritten with zeros of the same length.
  r.WipeSecrets();
  EXPECT_TRUE(r.Pepper.empty());
  EXPECT_TRUE(r.MasterMnemonic.empty());
}

}  // namespace
}  // namespace orv42::core
