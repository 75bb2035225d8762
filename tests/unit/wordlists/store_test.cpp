// Tests of the compiled-in word lists and of their verification against altered texts.
#include "pkg/shared/wordlists/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/support/hex.h"

namespace orv42::wordlists {
namespace {

// Sha3_512 yields 64 bytes, so the result is 128 hex characters, the checksum length that the
// store tests expect.
std::string digest(std::string_view text) { return support::HexEncode(crypto::Sha3_512(text)); }

// Binary mode keeps line endings as stored, so callers can compare byte for byte. A file that
// cannot be opened gives an empty string rather than an error, and the caller's comparison then
// fails.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A checksum document in the shipped form for the given texts and counts.
std::string document(std::string_view first, std::string_view last, std::string_view fingerprint,
                     int firstCount = 9000, int lastCount = 9000, int fingerprintCount = 2048) {
  // Builds one entry, hashing the given text so that the checksum always fits it, while count is
  // written as passed and may be wrong on purpose. The last entry gets no comma, since JSON
  // forbids a trailing one.
  auto entry = [](const char* name, std::string_view text, int count, bool lastEntry) {
    return std::string("  \"") + name + "\": {\n    \"file\": \"pkg/shared/wordlists/" + name +
           ".txt\",\n    \"algorithm\": \"SHA3-512\",\n    \"checksum\": \"" + digest(text) +
           "\",\n    \"count\": " + std::to_string(count) + "\n  }" + (lastEntry ? "\n" : ",\n");
  };
  // No newline follows the closing brace. The result is compared byte for byte with the shipped
  // document, so spacing and entry order matter as much as the values.
  return "{\n" + entry("firstname", first, firstCount, false) + entry("lastname", last, lastCount, false) +
         entry("fingerprint", fingerprint, fingerprintCount, true) + "}";
}

// Owns altered copies of the texts for a test store.
struct AlteredTexts {
  std::string first{EmbeddedTexts().firstname};
  std::string last{EmbeddedTexts().lastname};
  std::string fingerprint{EmbeddedTexts().fingerprint};
  std::string checksums{EmbeddedTexts().checksums};
  // Finish all changes to the strings before calling this, and keep the object alive while a store
  // uses the result. The tests declare their AlteredTexts ahead of the Store, so it is destroyed
  // after it.
  WordlistTexts view() const { return {first, last, fingerprint, checksums}; }
};

TEST(EmbeddedListsTest, ChecksumDocumentHasTheShippedFormAndMatchesTheTexts) {
  const WordlistTexts t = EmbeddedTexts();
  EXPECT_EQ(t.checksums.size(), 805u);
  // Rebuilding the document from the texts checks form, digests and counts at once. It also proves
  // document() itself, which later tests use to make documents that differ from the shipped one in
  // a single respect.
  EXPECT_EQ(std::string(t.checksums), document(t.firstname, t.lastname, t.fingerprint));
  EXPECT_EQ(std::string(t.checksums), readFile(ORV42_SOURCE_DIR "/pkg/shared/wordlists/checksums.json"));
}

TEST(EmbeddedListsTest, FingerprintListIsTheStandardEnglishList) {
  const WordlistTexts t = EmbeddedTexts();
  // With 2048 words parted by single newlines, 2047 of these bytes are separators and 11068 are
  // letters.
  EXPECT_EQ(t.fingerprint.size(), 13115u);
  EXPECT_NE(t.fingerprint.back(), '\n');
  EXPECT_EQ(std::string(t.fingerprint), readFile(ORV42_SOURCE_DIR "/tests/data/bip39-english.txt"));
}

TEST(EmbeddedListsTest, NameListsMeetEveryConstraint) {
  struct ListRule {
    std::string_view text;
    std::size_t bytes;
    std::size_t minLen, maxLen;
  };
  const WordlistTexts t = EmbeddedTexts();
  // The sizes include one newline per name: 61359 - 9000 leaves 52359 letters, about 5.8 a name,
  // and 74003 - 9000 leaves 65003, about 7.2.
  const ListRule rules[] = {{t.firstname, 61359, 5, 7}, {t.lastname, 74003, 6, 9}};
  std::vector<std::string> all;
  for (const ListRule& rule : rules) {
    EXPECT_EQ(rule.text.size(), rule.bytes);
    // Must stop the test here, because back() on an empty view is undefined.
    ASSERT_FALSE(rule.text.empty());
    EXPECT_EQ(rule.text.back(), '\n');
    std::vector<std::string> words;
    std::size_t start = 0;
    // Each pass takes the bytes up to the next newline. The final newline moves start to
    // text.size() and ends the loop; an empty line would become an empty word, which the length
    // check below rejects.
    while (start < rule.text.size()) {
      std::size_t end = rule.text.find('\n', start);
      // Without this stop, a missing final newline would make end + 1 wrap from npos to 0 and the
      // loop would start over forever.
      ASSERT_NE(end, std::string_view::npos);
      words.emplace_back(rule.text.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(words.size(), 9000u);
    for (const std::string& w : words) {
      // The length comes first: w[0] and w.begin() + 1 below need a word that is not empty.
      ASSERT_GE(w.size(), rule.minLen) << w;
      ASSERT_LE(w.size(), rule.maxLen) << w;
      ASSERT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
      ASSERT_TRUE(std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
    }
    // Strictly ascending byte order means sorted and free of duplicates.
    EXPECT_TRUE(std::adjacent_find(words.begin(), words.end(), std::greater_equal<>()) == words.end());
    all.insert(all.end(), words.begin(), words.end());
  }
  // Each list has been checked for repeats on its own, so once both are sorted together an equal
  // pair can only come from one name in both.
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a name is in both lists";
}

TEST(StoreTest, LoadsAndReportsTheCompiledInLists) {
  Store store(EmbeddedTexts());
  ASSERT_TRUE(store.loadAndVerifyAll());
  EXPECT_EQ(store.FirstNames().size(), 9000u);
  EXPECT_EQ(store.LastNames().size(), 9000u);
  // Stops on a wrong size, so front() and back() are not called on an empty list.
  ASSERT_EQ(store.FingerprintWords().size(), 2048u);
  EXPECT_EQ(store.FingerprintWords().front(), "abandon");
  EXPECT_EQ(store.FingerprintWords().back(), "zoo");

  support::Result<WordlistInfo> info = store.GetWordlistInfo();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 3u);
  const std::pair<const char*, std::int64_t> counts[] = {{"firstname", 9000}, {"lastname", 9000}, {"fingerprint", 2048}};
  for (const auto& [name, count] : counts) {
    EXPECT_EQ(info->at(name).count, count);
    EXPECT_EQ(info->at(name).algorithm, "SHA3-512");
    EXPECT_EQ(info->at(name).checksum.size(), 128u);
  }
  support::Result<Checksums> sums = store.GetWordlistChecksums();
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->Lastname.File, "pkg/shared/wordlists/lastname.txt");
  EXPECT_EQ(sums->Fingerprint.Checksum, digest(EmbeddedTexts().fingerprint));
}

TEST(StoreTest, OneChangedByteInAnyListIsReportedWithBothDigests) {
  // Pointers to members let one loop body alter a different list each time, starting from fresh
  // copies so that only one list is wrong per pass.
  const std::pair<const char*, std::string AlteredTexts::*> lists[] = {
      {"firstname", &AlteredTexts::first}, {"lastname", &AlteredTexts::last}, {"fingerprint", &AlteredTexts::fingerprint}};
  for (const auto& [name, member] : lists) {
    AlteredTexts texts;
    std::string& text = texts.*member;
    // Taken before the flip. text refers to the member itself, so digest(text) further down gives
    // the altered digest.
    const std::string expected = digest(text);
    // Flipping the lowest bit always changes the byte, for example 'a' (0x61) to 0x60, and keeps
    // the length.
    text[text.size() / 2] ^= 0x01;
    Store store(texts.view());
    support::Status s = store.loadAndVerifyAll();
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), std::string(name) + " wordlist checksum mismatch:\n  expected: " + expected +
                                       "\n  got:      " + digest(text) + "\n  ⚠️  FILE MAY BE TAMPERED!");
    EXPECT_TRUE(store.FirstNames().empty());  // the lists stay unset after a failed load
    EXPECT_FALSE(store.VerifyWordlists());
    EXPECT_FALSE(store.GetWordlistInfo());
    EXPECT_FALSE(store.GetWordlistChecksums());
  }
}

TEST(StoreTest, WrongCountAndDuplicatesAreReported) {
  {
    AlteredTexts texts;
    // The digests are right and only the lastname count is off by one, so loading gets past the
    // checksums and fails on the count.
    texts.checksums = document(texts.first, texts.last, texts.fingerprint, 9000, 8999);
    Store store(texts.view());
    support::Status s = store.loadAndVerifyAll();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "lastname wordlist count mismatch: expected 8999, got 9000");
  }
  {
    AlteredTexts texts;
    // Replace the second word by the first: the count stays, one word appears twice.
    std::size_t firstEnd = texts.fingerprint.find('\n');
    // In "abandon\nability\n" the newlines are at 7 and 15, so the second word starts at 8 and has
    // 15 - 7 - 1 = 7 bytes.
    std::size_t secondEnd = texts.fingerprint.find('\n', firstEnd + 1);
    texts.fingerprint.replace(firstEnd + 1, secondEnd - firstEnd - 1, "abandon");
    // Made after the replacement; with the old digest the checksum mismatch would be reported
    // instead of the duplicate.
    texts.checksums = document(texts.first, texts.last, texts.fingerprint);
    Store store(texts.view());
    support::Status s = store.loadAndVerifyAll();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "fingerprint wordlist contains duplicate: abandon");
  }
}

// The tables made at build time must be exactly the texts split as the program splits them.
TEST(WordTablesTest, TablesAreTheSplitTextsAndVerifyLikeThem) {
  const WordlistTexts texts = EmbeddedTexts();
  const WordTables tables = EmbeddedTables();
  const std::pair<std::string_view, WordTable> lists[] = {
      {texts.firstname, tables.firstname}, {texts.lastname, tables.lastname}, {texts.fingerprint, tables.fingerprint}};
  for (const auto& [text, table] : lists) {
    std::vector<std::string_view> split = crypto::SplitFields(text);
    // Equal sizes are required before the loop indexes both sequences with the same i.
    ASSERT_EQ(table.words.size(), split.size());
    for (std::size_t i = 0; i < split.size(); ++i) ASSERT_EQ(WordAt(text, table.words[i]), split[i]) << i;
    // -1 stands for a table without a repeated word.
    EXPECT_EQ(table.firstDuplicate, -1);
  }

  Store withTables(texts, tables);
  Store splitting(texts);
  ASSERT_TRUE(withTables.loadAndVerifyAll());
  ASSERT_TRUE(splitting.loadAndVerifyAll());
  EXPECT_EQ(withTables.FirstNames(), splitting.FirstNames());
  EXPECT_EQ(withTables.LastNames(), splitting.LastNames());
  EXPECT_EQ(withTables.FingerprintWords(), splitting.FingerprintWords());

  // The same refusals, word for word, whether the words come from a table or from splitting.
  AlteredTexts wrongCount;
  // The word texts are unchanged, so the built-in tables still fit them and the count is the only
  // thing wrong.
  wrongCount.checksums = document(wrongCount.first, wrongCount.last, wrongCount.fingerprint, 9000, 8999);
  support::Status s = Store(wrongCount.view(), tables).loadAndVerifyAll();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "lastname wordlist count mismatch: expected 8999, got 9000");

  AlteredTexts twice;
  twice.fingerprint = "abandon ability abandon";
  // The count of 3 matches the shortened text, so neither digest nor count hides the duplicate.
  twice.checksums = document(twice.first, twice.last, twice.fingerprint, 9000, 9000, 3);
  // Offset and length of each word in the 23-byte text: "abandon" at 0, "ability" at 8 and
  // "abandon" again at 16.
  const WordSpan spans[] = {{0, 7}, {8, 7}, {16, 7}};
  WordTables withDuplicate = tables;
  // 2 is the index of the word that repeats an earlier one. The name tables stay as built, since
  // their texts are unaltered.
  withDuplicate.fingerprint = WordTable{spans, 2};
  Store duplicateFromTable(twice.view(), withDuplicate);
  Store duplicateFromSplit(twice.view());
  for (Store* store : {&duplicateFromTable, &duplicateFromSplit}) {
    support::Status d = store->loadAndVerifyAll();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "fingerprint wordlist contains duplicate: abandon");
  }
}

TEST(StoreTest, DocumentThatCannotBeParsedIsReported) {
  const char* documents[] = {
      "{",                                                      // not JSON
      "[]",                                                     // not an object
      "{\"firstname\": {\"count\": \"9000\"}}",                 // wrong type
      "{\"firstname\": {\"count\": 9000.5}}",                   // not an integer
      "{\"lastname\": {\"checksum\": 5}}",                      // wrong type
  };
  for (const char* doc : documents) {
    AlteredTexts texts;
    texts.checksums = doc;
    Store store(texts.view());
    support::Status s = store.loadAndVerifyAll();
    ASSERT_FALSE(s) << doc;
    // Only the fixed prefix is compared, as the detail after it may differ from one document to
    // the next.
    EXPECT_TRUE(s.error().message().starts_with("failed to parse checksums: ")) << s.error().message();
  }
}

TEST(ParseChecksumsTest, KeysMatchWithoutCaseAndNullLeavesEmpty) {
  // The lastname entry is absent and "extra" is no known list, yet parsing succeeds: neither
  // counts as an error at this stage.
  support::Result<Checksums> c = ParseChecksums(
      R"({"FirstName": {"COUNT": 7, "Checksum": "ab", "file": null}, "extra": 1, "fingerprint": null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Firstname.Count, 7);
  EXPECT_EQ(c->Firstname.Checksum, "ab");
  EXPECT_EQ(c->Firstname.File, "");
  EXPECT_EQ(c->Fingerprint.Count, 0);
}

TEST(LoadAndVerifyTest, SplitsAtAnyWhiteSpaceAndChecksInOrder) {
  // The neighbouring "\n\t" and the closing "\r\n" show that a run of white space separates once
  // and adds no empty word, which leaves three.
  const std::string text = "alpha beta\n\tgamma\r\n";
  support::Result<std::vector<std::string>> words = loadAndVerify("t", text, "", "", digest(text), 3);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // A wrong digest is reported before the count is looked at.
  support::Result<std::vector<std::string>> bad = loadAndVerify("t", text, "", "", std::string(128, '0'), 99);
  ASSERT_FALSE(bad);
  // Both the digest and the count of 99 are wrong here, so the message tells which check runs
  // first.
  EXPECT_TRUE(bad.error().message().starts_with("t wordlist checksum mismatch:"));
  // Case matters for duplicates.
  const std::string mixed = "Word word";
  EXPECT_TRUE(loadAndVerify("t", mixed, "", "", digest(mixed), 2));
}

}  // namespace
}  // namespace orv42::wordlists
