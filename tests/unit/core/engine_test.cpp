// The engine's checks, their order and messages, and the edge cases the golden vectors do not show.
#include <gtest/gtest.h>

#include <regex>

#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/pepper.h"
#include "internal/orv42/core/proof.h"
#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/support/hex.h"
#include "pkg/shared/wordlists/store.h"
#include "tests/unit/common/capture.h"

namespace orv42::core {
namespace {

// Small hand-made inputs are fed to the word, mnemonic, identity, proof and pepper derivations,
// and results are compared as whole error texts, exact words or patterns. Where an input breaks
// several rules at once, the message that comes back shows which check runs first. The BIP39 tests
// share a fixture that gathers the debug trace, so the point at which a call stopped can be seen
// too. Expected words and names depend on the word lists, which the test environment loads before
// the first test runs.
const std::string kSecret = "correct horse battery staple";
const std::string kDigitsOnly = "secret cannot be numbers only - please include letters or symbols";

// A success is turned into a fixed text instead of reading an error that is not there, so a call
// that should have failed shows up as an ordinary mismatch.
template <typename T>
std::string errorOf(const support::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

// The fields are copied into strings, so the result stays valid when the text was a temporary, as
// it is in most calls here.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view w : crypto::SplitFields(text)) out.emplace_back(w);
  return out;
}

TEST(MnemonicTest, WordSelectionMixesThePosition) {
  const std::vector<std::uint8_t> zeros(16, 0);
  // Each word uses four bytes, so 16 bytes serve four words. All the bytes are equal, so a choice
  // made from them alone would give the same word four times; the differing words come from the
  // position.
  EXPECT_EQ(generateWordsFromEntropy(zeros, 4).value(), (std::vector<std::string>{"abandon", "curtain", "hobby", "pen"}));
  std::vector<std::uint8_t> bytes(8, 0);
  // Bytes 4 to 7 belong to the second word. Four different values are used so that the order in
  // which they are read matters.
  bytes[4] = 1, bytes[5] = 2, bytes[6] = 3, bytes[7] = 4;
  EXPECT_EQ(generateWordsFromEntropy(bytes, 2).value()[1], "find");
  // Five words need 5 x 4 = 20 bytes, and zero words need none, which gives an empty list and not
  // an error.
  EXPECT_EQ(errorOf(generateWordsFromEntropy(zeros, 5)), "insufficient entropy: need 20 bytes, have 16");
  EXPECT_TRUE(generateWordsFromEntropy(zeros, 0).value().empty());
}

TEST(MnemonicTest, ChecksComeInOrderAndBeforeAnyHashing) {
  // Eight digits satisfy the length rule, so only the digits rule can refuse this secret.
  EXPECT_EQ(errorOf(DeriveBaseIdentityMnemonic("12345678", "")), kDigitsOnly);
  EXPECT_EQ(errorOf(DeriveBaseIdentityMnemonic("short", "")), "secret must be at least 8 characters");
  // A bad index is reported before a bad secret.
  for (std::int64_t index : {0, 1000, -1}) {
    // 0 and 1000 are the nearest values outside the range 1 to 999. The secret is digits only as
    // well, yet the index is what gets reported.
    EXPECT_EQ(errorOf(DeriveIdentityMnemonic("12345678", "", index)),
              "invalid identity index: " + std::to_string(index) + " (must be 1-999)");
  }
  // This secret is too short and also digits only. The length message shows that the length is
  // checked first.
  EXPECT_EQ(errorOf(DeriveWalletMnemonic("1234", "", 27, 0)), "secret must be at least 8 characters");
  // Counts that cannot be turned into a byte length are refused before any memory-hard work.
  EXPECT_EQ(errorOf(DeriveWalletMnemonic(kSecret, "", -9, 0)), "invalid word count: -9 (must be between 0 and 100000)");
  // At four bytes a word this count would overflow a signed 64-bit byte length, so the range check
  // has to come before the multiplication. The largest count allowed, 100000, needs 400000 bytes.
  EXPECT_EQ(errorOf(DeriveWalletMnemonic(kSecret, "", INT64_MAX, 0)),
            "invalid word count: 9223372036854775807 (must be between 0 and 100000)");
}

TEST(MnemonicTest, EntropyRouteNeedsThirtyTwoBytesAndUsesThemAll) {
  std::vector<std::uint8_t> entropy(31, 7);
  EXPECT_EQ(errorOf(DeriveMnemonicFromEntropy(entropy, 9)), "entropy too short: need at least 32 bytes");
  // One more byte makes 32, the smallest length accepted.
  entropy.push_back(7);
  const std::string from32 = DeriveMnemonicFromEntropy(entropy, 9).value();
  EXPECT_EQ(split(from32).size(), 9u);
  // Growing the vector keeps the first 32 bytes as they were and adds 32 new ones, so a different
  // mnemonic proves that the added bytes are used.
  entropy.resize(64, 9);
  EXPECT_NE(DeriveMnemonicFromEntropy(entropy, 9).value(), from32);
  EXPECT_EQ(DeriveMnemonicFromEntropy(entropy, 0).value(), "");
  // 3000 words take 12000 bytes, well past the 8160 at which the wallet route stops.
  EXPECT_EQ(split(DeriveMnemonicFromEntropy(entropy, 3000).value()).size(), 3000u);  // no HKDF ceiling here
  EXPECT_EQ(errorOf(DeriveMnemonicFromEntropy(entropy, -1)), "invalid word count: -1 (must be between 0 and 100000)");
}

TEST(MnemonicTest, StretchingChainsSha256WithACounter) {
  std::vector<std::uint8_t> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Zero or negative rounds return the key as it is, still 64 bytes long; after one round or more
  // the result is a 32-byte digest.
  EXPECT_EQ(stretchEntropy(key, 0), crypto::SecureBytes(key.begin(), key.end()));
  EXPECT_EQ(stretchEntropy(key, -3), crypto::SecureBytes(key.begin(), key.end()));
  std::vector<std::uint8_t> first = key;
  // The counter is four bytes, big-endian, and starts at 0. Round one hashes the 64 key bytes
  // followed by 00 00 00 00; round two hashes the 32-byte digest of round one followed by 00 00 00
  // 01.
  first.insert(first.end(), {0, 0, 0, 0});
  auto h1 = crypto::Sha256(first);
  std::vector<std::uint8_t> second(h1.begin(), h1.end());
  second.insert(second.end(), {0, 0, 0, 1});
  auto h2 = crypto::Sha256(second);
  EXPECT_EQ(stretchEntropy(key, 2), crypto::SecureBytes(h2.begin(), h2.end()));
}

TEST(MnemonicTest, CountsBeyondTheHkdfLimitFailWithTheWholeChain) {
  // HKDF gives at most 255 blocks, which is 255 x 32 = 8160 bytes with a 32-byte hash. 2041 words
  // need 8164 bytes and are the first count past that, although the range check lets them through.
  // Each layer puts its own prefix before the message, and the whole text is pinned.
  const std::string err = errorOf(DeriveWalletMnemonic(kSecret, "", 2041, 0));
  EXPECT_EQ(err, "entropy expansion failed: hkdf expansion failed: hkdf: cannot read 8164 bytes, the limit is 8160");
  // 2040 words are the most the expansion reaches (8160 bytes); its error is the one the full run gave.
  EXPECT_EQ(errorOf(DeriveWalletMnemonic(kSecret, "", 100000, 0)),
            "entropy expansion failed: hkdf expansion failed: hkdf: cannot read 400000 bytes, the limit is 8160");
}

// This table does not limit the engine itself: the wallet route above takes 2041 words as far as
// the expansion, and the entropy route returns 3000.
TEST(MnemonicTest, AllowedWordCounts) {
  EXPECT_EQ(allowedWordCounts().at("orv42"), (std::vector<std::int64_t>{9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}));
  EXPECT_EQ(allowedWordCounts().at("bip39"), (std::vector<std::int64_t>{12, 24}));
}

// gtest builds a new fixture for each test, so the trace starts empty every time. The sink keeps a
// pointer to the fixture and must not be used after the test ends.
class BIP39Test : public ::testing::Test {
 protected:
  // A debug sink that collects the trace.
  DebugSink sink() {
    return [this](std::string_view text) { m_trace.append(text); };
  }
  std::string m_trace;
};

// BIP39 itself knows 18-word phrases, but only 12 and 24 are taken here. The trace ends after the
// header, so the count is refused before any later step writes its line.
TEST_F(BIP39Test, WordCountIsCheckedAfterTheDebugHeader) {
  EXPECT_EQ(errorOf(DeriveBIP39MnemonicFromEntropy(std::vector<std::uint8_t>(32), 18)),
            "invalid BIP39 word count: 18 (must be 12 or 24)");
  EXPECT_EQ(errorOf(DeriveBIP39Mnemonic(kSecret, "", 18, sink())), "invalid BIP39 word count: 18 (must be 12 or 24)");
  EXPECT_EQ(m_trace, "\n=== BIP39 DERIVATION DEBUG ===\n");
}

TEST_F(BIP39Test, DebugTraceShowsTheChecksumSteps) {
  const std::string mnemonic = DeriveBIP39Mnemonic(kSecret, "", 12, sink()).value();
  const std::string trace = m_trace;
  // Twelve words hold 132 bits: 128 of entropy, or 16 bytes, and 4 of checksum. The checksum is
  // the high half of the first hash byte, so a hash starting with a7 gives value 0a and final byte
  // a0. The back-reference \1 demands that the expected and the actual checksum are the same
  // digit.
  const std::regex pattern(
      "\n=== BIP39 DERIVATION DEBUG ===\nWord count: 12\nEntropy bytes: 16\nChecksum bits: 4\n"
      "First entropy byte: [0-9a-f]{2}\nHash first byte: [0-9a-f]{2}\nChecksum value: 0[0-9a-f]\n"
      "Final checksum byte: [0-9a-f]0\n\\[DEBUG\\] Checksum verification: expected=0([0-9a-f]), actual=0\\1\n");
  EXPECT_TRUE(std::regex_match(trace, pattern)) << trace;
  EXPECT_EQ(split(mnemonic).size(), 12u);
  // Without a sink the engine writes nothing anywhere, and the words are the same.
  orv42::testing::CaptureFd out(1);
  EXPECT_EQ(DeriveBIP39Mnemonic(kSecret, "", 12).value(), mnemonic);
  // Two words are refused by the checksum test, and that path must stay silent too when no sink is
  // given.
  EXPECT_FALSE(VerifyBIP39Checksum(split("abandon abandon")));
  EXPECT_EQ(out.Finish(), "");
}

TEST_F(BIP39Test, ChecksumTestIgnoresCaseAndRefusesBadInput) {
  std::vector<std::string> words = split("legal winner thank year wave sausage worth useful legal winner thank yellow");
  ASSERT_TRUE(VerifyBIP39Checksum(words));
  // Subtracting 32 turns an ASCII lower-case letter into its capital, so "legal" becomes "Legal".
  // The phrase was accepted just above, so only the case can make a difference in the next check.
  for (std::string& w : words) w = crypto::ToLower(w) == w ? std::string(1, static_cast<char>(w[0] - 32)) + w.substr(1) : w;
  EXPECT_TRUE(VerifyBIP39Checksum(words));
  std::vector<std::string> thirteen = words;
  thirteen.push_back("abandon");
  EXPECT_FALSE(VerifyBIP39Checksum(thirteen));
  std::vector<std::string> unknown = words;
  // The replaced word has index 3, and the trace counts from 1, hence position 4 below. The list
  // still has twelve words, so it passes the count check and reaches the lookup.
  unknown[3] = "yearly";
  EXPECT_FALSE(VerifyBIP39Checksum(unknown, sink()));
  EXPECT_FALSE(VerifyBIP39Checksum(thirteen, sink()));
  EXPECT_EQ(m_trace,
            "[DEBUG] Word not in wordlist at position 4: yearly\n[DEBUG] Invalid word count for BIP39 checksum: 13\n");
}

TEST_F(BIP39Test, ShortEntropyIsStretchedAndLongEntropyCut) {
  std::vector<std::uint8_t> eight(8, 0xAB);
  // Twelve words need 16 bytes and only 8 are given. The missing length comes from SHAKE256 over
  // the whole input, so passing that 16-byte output in directly must give the same words.
  auto stretched = crypto::Shake256(eight, 16).value();
  EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(eight, 12).value(),
            DeriveBIP39MnemonicFromEntropy(std::vector<std::uint8_t>(stretched.begin(), stretched.end()), 12).value());
  // Twenty-four words use 32 bytes. The last 8 of these 40 differ from zero and from each other,
  // and must have no effect.
  std::vector<std::uint8_t> forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(forty, 24).value(),
            DeriveBIP39MnemonicFromEntropy(std::vector<std::uint8_t>(forty.begin(), forty.begin() + 32), 24).value());
  // The inner conversion does not stretch: 10 bytes are fewer than the 16 it needs, and it refuses
  // them. Stretching is left to its caller.
  EXPECT_TRUE(errorOf(convertToBIP39Words(std::vector<std::uint8_t>(10), 12)).starts_with("insufficient entropy"));
}

TEST(IdentityTest, MnemonicRouteChecksWordsAndSplitsUsersFromDevices) {
  const std::vector<std::string> nine = split("visual clay suggest antique dust merry spend material plate");
  // Eight words and ten words are both refused, so a list is neither padded nor cut to nine.
  EXPECT_EQ(errorOf(DeriveIdentityFromMnemonic(std::vector<std::string>(nine.begin(), nine.end() - 1), 1)),
            "identity mnemonic must be exactly 9 words");
  std::vector<std::string> ten = nine;
  ten.push_back("zoo");
  EXPECT_EQ(errorOf(DeriveIdentityFromMnemonic(ten, 1)), "identity mnemonic must be exactly 9 words");

  // 999 is the last user index and 1000 the first device index. The same nine words give
  // name.name:word-word.duvo on one side and word-word.word-word.duvo on the other.
  DUVOIdentity user = DeriveIdentityFromMnemonic(nine, 999).value();
  EXPECT_TRUE(std::regex_match(user.UserIdentity, std::regex("[a-z]+\\.[a-z]+:[a-z]+-[a-z]+\\.duvo"))) << user.UserIdentity;
  EXPECT_TRUE(std::regex_match(user.FullName, std::regex("[A-Z][a-z]+\\.[A-Z][a-z]+"))) << user.FullName;
  DUVOIdentity device = DeriveIdentityFromMnemonic(nine, 1000).value();
  EXPECT_TRUE(std::regex_match(device.UserIdentity, std::regex("[a-z]+-[a-z]+\\.[a-z]+-[a-z]+\\.duvo")));
  EXPECT_EQ(device.FullName, device.FirstName + "." + device.LastName);
  EXPECT_EQ(device.Mode, "orv42");
}

TEST(IdentityTest, TheModeOnlyFillsTheModeField) {
  const std::vector<std::string> nine = split("visual clay suggest antique dust merry spend material plate");
  DUVOIdentity own = DeriveIdentityFromMnemonic(nine, 5, support::GenerationMode::Orv42).value();
  DUVOIdentity bip = DeriveIdentityFromMnemonic(nine, 5, support::GenerationMode::Bip39).value();
  EXPECT_EQ(own.Mode, "orv42");
  EXPECT_EQ(bip.Mode, "bip39");
  // The creation time can differ between the two calls, so both are set to one value before the
  // texts are compared.
  bip.CreatedAt = own.CreatedAt = 1;
  // The text replaced is 14 characters long: 6 for the quoted key, 1 for the colon and 7 for the
  // quoted value. Everything else must match to the byte.
  EXPECT_EQ(bip.ToJSON(), own.ToJSON().replace(own.ToJSON().find(R"("mode":"orv42")"), 14, R"("mode":"bip39")"));
  DUVOIdentity fromSecret = DeriveDUVOIdentity(kSecret, "", 5, support::GenerationMode::Bip39).value();
  EXPECT_EQ(fromSecret.Mode, "bip39");
  EXPECT_NE(fromSecret.ToJSON().find(R"(,"mode":"bip39","created_at":)"), std::string::npos) << fromSecret.ToJSON();
}

TEST(IdentityTest, SecretRouteChecksInOrder) {
  // The secret is bad here too, but the index is reported, so the index check comes first.
  EXPECT_EQ(errorOf(DeriveUserIdentity("1234", "", 0, 1)), "invalid user index: 0 (must be 1-999)");
  EXPECT_EQ(errorOf(DeriveUserIdentity(kSecret, "", 1000, 1)), "invalid user index: 1000 (must be 1-999)");
  EXPECT_EQ(errorOf(DeriveUserIdentity("12345678", "", 1, 1)), kDigitsOnly);
  // 999 and 10000000 lie just outside the device range on either side.
  EXPECT_EQ(errorOf(DeriveDeviceIdentity("1234", "", 999, 1)), "invalid device ID: 999 (must be 1000-9999999)");
  EXPECT_EQ(errorOf(DeriveDeviceIdentity(kSecret, "", 10000000, 1)), "invalid device ID: 10000000 (must be 1000-9999999)");
  // All three arguments are bad here, and the next two lines repair them one by one. The order is
  // device ID, then secret, then server ID.
  EXPECT_EQ(errorOf(DeriveServerIdentity("1234", "", "", 1, 1)), "invalid device ID: 1 (must be 1000-9999999)");
  EXPECT_EQ(errorOf(DeriveServerIdentity("12345678", "", "", 1000, 1)), kDigitsOnly);
  EXPECT_EQ(errorOf(DeriveServerIdentity(kSecret, "", "", 1000, 1)), "server ID cannot be empty");
}

TEST(IdentityTest, SingleByteChoicesStayInTheFirst256Entries) {
  const auto& first = wordlists::FirstNames();
  const auto& last = wordlists::LastNames();
  const auto& fp = wordlists::FingerprintWords();
  // A word that is not in the list gets the list's size as its rank, so in a list of 256 entries
  // or more it fails the checks below as well.
  auto rank = [](const std::vector<std::string>& list, const std::string& w) {
    return std::find(list.begin(), list.end(), w) - list.begin();
  };
  for (std::int64_t index : {2, 3}) {
    // One byte can pick entries 0 to 255 only. Letting the choice reach further into a list would
    // change names already derived from existing secrets.
    Identity id = DeriveUserIdentity(kSecret, "pp", index, 1).value();
    EXPECT_LT(rank(first, id.FirstName), 256);
    EXPECT_LT(rank(last, id.LastName), 256);
    // The hyphen becomes a space so that split yields the fingerprint's two words.
    for (const std::string& w : split(std::string(id.Fingerprint).replace(id.Fingerprint.find('-'), 1, " "))) {
      EXPECT_LT(rank(fp, w), 256);
    }
    EXPECT_EQ(id.UserIdentity, id.FirstName + "." + id.LastName + ":" + id.Fingerprint + ".duvo");
  }
}

TEST(IdentityTest, JSONFormsOmitEmptyMembersOnlyWhereAllowed) {
  Identity user;
  user.Type = "user";
  user.Index = 1;
  user.Fingerprint = "beach-act";
  user.Version = 1;
  user.FirstName = "Abert";
  user.LastName = "Bantey";
  user.UserIdentity = "Abert.Bantey:beach-act.duvo";
  user.CreatedAt = 1700000000;
  // The device, server and key members are empty for a user and are left out of the text.
  EXPECT_EQ(user.ToJSON(),
            R"({"type":"user","index":1,"fingerprint":"beach-act","version":1,"first_name":"Abert","last_name":"Bantey",)"
            R"("user_identity":"Abert.Bantey:beach-act.duvo","created_at":1700000000})");
  Identity server;
  server.Type = "server";
  server.Index = 1000;
  server.DeviceID = 1000;
  server.DeviceName = "a-b.c-d.duvo";
  server.ServerID = "<srv&1>";
  server.DilithiumPublicKey = {1, 2, 3, 4};
  server.Ed25519PublicKey = {0xff};
  EXPECT_EQ(server.ToJSON(),
            R"({"type":"server","index":1000,"device_id":1000,"device_name":"a-b.c-d.duvo","fingerprint":"","version":0,)"
            R"("server_id":"\u003csrv\u00261\u003e","dilithium_public":"AQIDBA==","ed25519_public":"/w==","created_at":0})");
  DUVOIdentity duvo;
  // This type leaves nothing out: a default object prints each member with its empty or zero
  // value.
  EXPECT_EQ(duvo.ToJSON(),
            R"({"identity_index":0,"first_name":"","last_name":"","full_name":"","user_identity":"","fingerprint":"",)"
            R"("full_fp":"","mode":"","created_at":0})");
}

TEST(ProofTest, ProofTextsAreCheckedBeforeUse) {
  EXPECT_EQ(errorOf(cli::getBaseMnemonicFromProof("zz")), "invalid proof hex: invalid byte: U+007A 'z'");
  // All three characters are valid hex digits, so only the odd length is at fault.
  EXPECT_EQ(errorOf(cli::getBaseMnemonicFromProof("abc")), "invalid proof hex: odd length hex string");
  // 62 digits decode to 31 bytes, one too few. Decoding succeeds, so the error carries the prefix
  // of the mnemonic step and not that of the hex step.
  EXPECT_EQ(errorOf(cli::getBaseMnemonicFromProof(std::string(62, 'a'))),
            "failed to derive mnemonic: entropy too short: need at least 32 bytes");
}

TEST(ProofTest, ProofDerivationsAreStableAndDifferPerIndex) {
  const std::vector<std::uint8_t> proof(32, 0x42);
  EXPECT_EQ(DeriveUserNameFromProof(proof, 5), DeriveUserNameFromProof(proof, 5));
  // Neighbouring indices are compared because they are the closest inputs two users can have.
  EXPECT_NE(DeriveUserFingerprintFromProof(proof, 5), DeriveUserFingerprintFromProof(proof, 6));
  EXPECT_TRUE(std::regex_match(DeriveDeviceNameFromProof(proof, 1000), std::regex("[a-z]+-[a-z]+\\.[a-z]+-[a-z]+\\.duvo")));
  EXPECT_TRUE(std::regex_match(DeriveDeviceFingerprintFromProof(proof, 1000), std::regex("[a-z]+(-[a-z]+){3}")));
}

TEST(PepperTest, KnockWordChecksComeInOrder) {
  const std::vector<std::uint8_t> pepper(32, 1);
  EXPECT_EQ(errorOf(DeriveKnockWordsFromPepper({}, "ctx", 12)), "pepper is empty");
  // Both the pepper length and the word count are wrong, and the length is what gets reported.
  EXPECT_EQ(errorOf(DeriveKnockWordsFromPepper(std::vector<std::uint8_t>(31, 1), "ctx", 7)),
            "pepper must be 32 bytes for HMAC-SHA256, got 31");
  // 4 and 26 are even but just outside the range, 7 is inside it but odd, and 0 and -6 make sure
  // that being even is not enough.
  for (std::int64_t bad : {4, 7, 26, 0, -6}) {
    EXPECT_EQ(errorOf(DeriveKnockWordsFromPepper(pepper, "ctx", bad)), "word count must be even between 6 and 24") << bad;
  }
  EXPECT_EQ(DeriveKnockWordsFromPepper(pepper, "ctx", 6).value().size(), 6u);
  EXPECT_EQ(DeriveKnockWordsFromPepper(pepper, "ctx", 24).value().size(), 24u);
  // Pepper and count are the same on both sides, so the context alone must separate the words.
  EXPECT_NE(DeriveKnockWordsFromPepper(pepper, "Alice.Smith", 12).value(),
            DeriveKnockWordsFromPepper(pepper, "Bob.Smith", 12).value());
  EXPECT_EQ(errorOf(DerivePepper("12345678", "")), "invalid master secret: " + kDigitsOnly);
  // Each layer adds its own prefix, so the text shows the path: knock words, then pepper, then the
  // check of the secret.
  EXPECT_EQ(errorOf(DeriveKnockWords("12345678", "", "ctx", 12)), "failed to derive pepper: invalid master secret: " + kDigitsOnly);
}

}  // namespace
}  // namespace orv42::core
