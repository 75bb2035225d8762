// Tests of the engine's once-only load, its hourly re-check, its integrity report and the validators.
#include "internal/orv42/core/wordlist.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/support/hex.h"

namespace orv42::core {
namespace {

using std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  // Starts far from zero, so a reading of this clock never equals a default-constructed time
  // point.
  steady_clock::time_point now = steady_clock::time_point(std::chrono::hours(1000));
  CoreWordlist::Clock fn() {
    return [this] { return now; };
  }
};

// SHA3-512 in hex, the form in which a checksum document built by a test states its checksums.
std::string digest(std::string_view text) { return support::HexEncode(crypto::Sha3_512(text)); }

// Four threads ask for the load at once and each must see it succeed. The list is read only after
// all have joined. Its 2048 words have positions 0 to 2047, and IndexOf, unlike IsValidWord, tells
// upper from lower case.
TEST(CoreWordlistTest, LoadsOnceAndIndexesTheFingerprintList) {
  wordlists::Store store(wordlists::EmbeddedTexts());
  ASSERT_TRUE(store.loadAndVerifyAll());
  CoreWordlist core(store);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(core.EnsureWordlistLoaded()); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(core.coreWordList().size(), 2048u);
  EXPECT_EQ(core.IndexOf("abandon"), 0);
  EXPECT_EQ(core.IndexOf("zoo"), 2047);
  EXPECT_EQ(core.IndexOf("Zoo"), std::nullopt);
}

// Calls IsValidWord without EnsureWordlistLoaded: a loaded store is enough for it to answer. A
// prefix, a longer word or a trailing space is refused, so the input is neither trimmed nor
// completed.
TEST(CoreWordlistTest, IsValidWordIgnoresCaseOnly) {
  wordlists::Store store(wordlists::EmbeddedTexts());
  ASSERT_TRUE(store.loadAndVerifyAll());
  CoreWordlist core(store);
  for (const char* w : {"abandon", "ABANDON", "Zoo", "wAlNuT"}) EXPECT_TRUE(core.IsValidWord(w)) << w;
  for (const char* w : {"abandons", "", "aband", "zoo ", "Aarimor"}) EXPECT_FALSE(core.IsValidWord(w)) << w;
}

TEST(CoreWordlistTest, AFailedLoadIsRememberedWithTheWholeChain) {
  const wordlists::WordlistTexts embedded = wordlists::EmbeddedTexts();
  // The store's document claims 8999 last names: verification fails on the count.
  std::string doc(embedded.checksums);
  // The needle runs on into the "fingerprint" key to pick the count just before it, as the number
  // alone need not be unique. It depends on the document's exact spacing; the assertion below
  // stops the test if that layout changes.
  const std::string needle = "\"count\": 9000\n  },\n  \"fingerprint\"";
  std::size_t at = doc.find(needle);
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, needle.size(), "\"count\": 8999\n  },\n  \"fingerprint\"");
  wordlists::WordlistTexts texts = embedded;
  texts.checksums = doc;
  wordlists::Store store(texts);
  CoreWordlist core(store);
  // "expected" is the number from the altered document, "got" the number of names actually
  // counted.
  const std::string want =
      "🔐 CRITICAL: Wordlist integrity check failed: lastname wordlist count mismatch: expected 8999, got 9000";
  // The second pass must report the same failure with the same text, not a success or a shorter
  // message.
  for (int i = 0; i < 2; ++i) {
    support::Status s = core.EnsureWordlistLoaded();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), want);
  }
  // After a failed load even a word that is in the list is refused.
  EXPECT_FALSE(core.IsValidWord("abandon"));
  WordlistIntegrity report = core.GetWordlistIntegrity();
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.status, "not_loaded");
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->message(), want);
}

TEST(CoreWordlistTest, AnEmptyFingerprintListCannotBeLoaded) {
  wordlists::WordlistTexts texts = wordlists::EmbeddedTexts();
  // The document is built from the texts themselves, so each checksum and count matches and
  // verification passes. The refusal must therefore come from the separate check for an empty
  // list.
  const std::string doc = "{\"firstname\": {\"checksum\": \"" + digest(texts.firstname) +
                          "\", \"count\": 9000}, \"lastname\": {\"checksum\": \"" + digest(texts.lastname) +
                          "\", \"count\": 9000}, \"fingerprint\": {\"checksum\": \"" + digest("") + "\", \"count\": 0}}";
  texts.fingerprint = "";
  texts.checksums = doc;
  wordlists::Store store(texts);
  CoreWordlist core(store);
  support::Status s = core.EnsureWordlistLoaded();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "🔐 CRITICAL: Wordlist is empty after verification");
}

TEST(CoreWordlistTest, IntegrityNeedsVerificationAfterAnHourUntilReChecked) {
  // The clock is declared before the engine because the function it hands over keeps a pointer to
  // it. Moving `now` later changes what the engine reads.
  wordlists::Store store(wordlists::EmbeddedTexts());
  ASSERT_TRUE(store.loadAndVerifyAll());
  FakeClock clock;
  CoreWordlist core(store, clock.fn());
  ASSERT_TRUE(core.EnsureWordlistLoaded());

  WordlistIntegrity report = core.GetWordlistIntegrity();
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.status, "verified");
  EXPECT_FALSE(report.error);

  clock.now += std::chrono::hours(1);  // exactly one hour is not more than the interval
  EXPECT_EQ(core.GetWordlistIntegrity().status, "verified");
  // One second past the hour changes the status, but `ok` stays true: an overdue check is not a
  // failed one.
  clock.now += std::chrono::seconds(1);
  report = core.GetWordlistIntegrity();
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.status, "needs_verification");

  // The clock does not move here, so the status can return to "verified" only because the check
  // renewed its time.
  ASSERT_TRUE(core.VerifyWordlistIntegrity());
  EXPECT_EQ(core.GetWordlistIntegrity().status, "verified");
}

// Length is judged first: "1234567" is also digits only, yet it gets the length message.
TEST(ValidateSecretTest, LengthInBytesThenNotDigitsOnly) {
  const std::string tooShort = "secret must be at least 8 characters";
  const std::string digitsOnly = "secret cannot be numbers only - please include letters or symbols";
  const std::pair<std::string, std::string> cases[] = {
      {"1234567", tooShort},
      {"", tooShort},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", tooShort},  // three two-byte characters: 6 bytes
      {"12345678", digitsOnly},
      {"0000000000000000", digitsOnly},
      {"1234567a", ""},
      {"abcdefgh", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},  // four two-byte characters: 8 bytes
      {"1234567\xff", ""},                       // an invalid byte is not a digit
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", ""},  // full-width digits are not ASCII digits
  };
  for (const auto& [secret, message] : cases) {
    support::Status s = ValidateSecret(secret);
    // An empty message in the table marks a secret that must be accepted.
    if (message.empty()) {
      EXPECT_TRUE(s) << secret;
    } else {
      // The error is read next, so a secret that was wrongly accepted must stop the test here.
      ASSERT_FALSE(s) << secret;
      EXPECT_EQ(s.error().message(), message);
    }
  }
}

}  // namespace
}  // namespace orv42::core
