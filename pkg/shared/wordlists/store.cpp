// The compiled-in word lists, their checksum document and their verification.
#include "pkg/shared/wordlists/store.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <mutex>
#include <unordered_set>

#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/text.h"
#include "orv42_wordlist_texts/embedded.h"

namespace orv42::wordlists {

using support::Fail;
using support::Result;
using support::Status;

// Checks the word lists against a JSON checksum document and hands out their words.
// InitializeWordlists() loads the process store once: the document is parsed, then each text is
// checked by digest, word count and duplicates. A store with tables takes counts and duplicates
// from them and builds its word vectors on first access; one without splits the texts and fills
// the vectors during the load. m_storeLock guards the parsed document and the verification state,
// while the list accessors take no lock and therefore need the load to have finished.
WordlistTexts EmbeddedTexts() {
  return WordlistTexts{
      .firstname = embedded::firstname_txt(),
      .lastname = embedded::lastname_txt(),
      .fingerprint = embedded::fingerprint_txt(),
      .checksums = embedded::checksums_json(),
  };
}

namespace {

// The checks of one list, in their order: digest, word count, duplicates. With a table the words
// come from it; without one the text is split here.
Status verifyList(std::string_view name, std::string_view text, const WordTable* table, std::string_view checksum,
                  std::int64_t count, std::vector<std::string_view>* splitOut) {
  // The digest comes first because the table's spans are offsets into this exact text. The
  // comparison is exact, so an entry left empty by a missing or null key fails here.
  std::string got = support::HexEncode(crypto::Sha3_512(text));
  if (got != checksum) {
    return Fail(std::string(name) + " wordlist checksum mismatch:\n  expected: " + std::string(checksum) +
                "\n  got:      " + got + "\n  ⚠️  FILE MAY BE TAMPERED!");
  }
  std::vector<std::string_view> fields;
  if (table == nullptr) fields = crypto::SplitFields(text);
  const std::size_t size = table != nullptr ? table->words.size() : fields.size();
  // Compared as signed numbers, so a negative count in the document can never match.
  if (static_cast<std::int64_t>(size) != count) {
    return Fail(std::string(name) + " wordlist count mismatch: expected " + std::to_string(count) + ", got " +
                std::to_string(size));
  }
  if (table != nullptr) {
    // The index of the first repeated word, found when the table was built, or -1 for none: the
    // words "a b a" give 2.
    if (table->firstDuplicate >= 0) {
      return Fail(std::string(name) + " wordlist contains duplicate: " +
                  std::string(WordAt(text, table->words[static_cast<std::size_t>(table->firstDuplicate)])));
    }
    return {};
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  for (std::string_view w : fields) {
    if (!seen.insert(w).second) {
      return Fail(std::string(name) + " wordlist contains duplicate: " + std::string(w));
    }
  }
  // The views still point into text; verifiedWords() copies them into strings before returning.
  if (splitOut != nullptr) *splitOut = std::move(fields);
  return {};
}

Result<std::vector<std::string>> verifiedWords(std::string_view name, std::string_view text, std::string_view checksum,
                                               std::int64_t count) {
  std::vector<std::string_view> fields;
  TRY(verifyList(name, text, nullptr, checksum, count, &fields));
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace

Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view text,
                                               std::string_view /*file*/, std::string_view /*algorithm*/,
                                               std::string_view checksum, std::int64_t count) {
  return verifiedWords(name, text, checksum, count);
}

namespace {

std::string kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: return "object";
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    // Boost.JSON keeps int64, uint64 and double as separate kinds; all three are reported as
    // "number".
    default: return "number";
  }
}

Status decodeString(const boost::json::value& v, std::string_view key, std::string& out) {
  // Null is accepted and leaves out unchanged, so a value set by an earlier key that differs only
  // in case survives.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("cannot decode " + kindName(v) + " into string field \"" + std::string(key) + "\"");
  out.assign(v.get_string().begin(), v.get_string().end());
  return {};
}

// Fills out member by member instead of replacing it. If the document holds both "Firstname" and
// "firstname", the later object overwrites only the members it names.
Status decodeEntry(const boost::json::value& v, std::string_view key, ListChecksum& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("cannot decode " + kindName(v) + " into object field \"" + std::string(key) + "\"");
  for (const auto& member : v.get_object()) {
    std::string_view k = member.key();
    const boost::json::value& mv = member.value();
    if (support::EqualFoldASCII(k, "file")) {
      TRY(decodeString(mv, "file", out.File));
    } else if (support::EqualFoldASCII(k, "algorithm")) {
      TRY(decodeString(mv, "algorithm", out.Algorithm));
    } else if (support::EqualFoldASCII(k, "checksum")) {
      TRY(decodeString(mv, "checksum", out.Checksum));
    } else if (support::EqualFoldASCII(k, "count")) {
      if (mv.is_null()) continue;
      // The parser stores 2048 as int64 but 2048.0 and 2e3 as double, so only plain integers pass.
      if (mv.is_int64()) {
        out.Count = mv.get_int64();
      } else {
        // Unsigned values beyond int64, fractions and exponents are not a count.
        return Fail("cannot decode " + (mv.is_number() ? std::string("number ") + boost::json::serialize(mv) : kindName(mv)) +
                    " into integer field \"count\"");
      }
    }
  }
  return {};
}

}  // namespace

// Checks the shape of the document, not its completeness: "{}" parses into three empty entries,
// which then fail the digest check. Syntax errors come back through ec as a failed Result.
Result<Checksums> ParseChecksums(std::string_view document) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(document, ec);
  if (ec) return Fail("invalid checksum document: " + ec.message());
  if (!root.is_object()) return Fail("cannot decode " + kindName(root) + " into checksum document");
  Checksums out;
  for (const auto& member : root.get_object()) {
    std::string_view k = member.key();
    if (support::EqualFoldASCII(k, "firstname")) {
      TRY(decodeEntry(member.value(), "firstname", out.Firstname));
    } else if (support::EqualFoldASCII(k, "lastname")) {
      TRY(decodeEntry(member.value(), "lastname", out.Lastname));
    } else if (support::EqualFoldASCII(k, "fingerprint")) {
      TRY(decodeEntry(member.value(), "fingerprint", out.Fingerprint));
    }
  }
  return out;
}

Status Store::loadAndVerifyAll() {
  std::unique_lock lock(m_storeLock);
  if (m_tables) {
    // The tables are these texts split at build time: verifying the texts verifies the words.
    TRY(verifyLocked());
    // Set only after the verification passed; until then list() makes nothing from the tables and
    // returns empty vectors.
    m_loadedFromTables = true;
    return {};
  }
  Result<Checksums> parsed = ParseChecksums(m_texts.checksums);
  if (!parsed) return std::unexpected(std::move(parsed).error().Wrap("failed to parse checksums: "));
  m_storedChecksums = std::move(*parsed);
  // The words are collected locally and moved to m_lists once all three lists have passed, so a
  // failure in the third does not leave the first two filled.
  std::vector<std::string> lists[kListCount];
  for (std::size_t i = 0; i < kListCount; ++i) {
    const ListView v = view(i);
    TRY_ASSIGN(lists[i], verifiedWords(v.name, v.text, v.checksum.Checksum, v.checksum.Count));
  }
  for (std::size_t i = 0; i < kListCount; ++i) m_lists[i] = std::move(lists[i]);
  m_listsVerified = true;
  return {};
}

// The returned checksum is a reference into m_storedChecksums, so reading it needs m_storeLock.
// The name, text and table do not change, which lets list() use them without the lock.
Store::ListView Store::view(std::size_t index) const {
  const WordTables* t = m_tables ? &*m_tables : nullptr;
  const Checksums& c = m_storedChecksums;
  switch (index) {
    case kFirstname: return {"firstname", m_texts.firstname, t ? &t->firstname : nullptr, c.Firstname};
    case kLastname: return {"lastname", m_texts.lastname, t ? &t->lastname : nullptr, c.Lastname};
    default: return {"fingerprint", m_texts.fingerprint, t ? &t->fingerprint : nullptr, c.Fingerprint};
  }
}

// Each list has its own once_flag: the first caller builds the vector, concurrent callers wait for
// it, and later calls return the same vector. Callers may keep the reference for as long as the
// store lives.
const std::vector<std::string>& Store::list(std::size_t index) const {
  std::vector<std::string>& words = m_lists[index];
  if (m_loadedFromTables) {
    std::call_once(m_madeFromTable[index], [&] {
      const ListView v = view(index);
      words.reserve(v.table->words.size());
      // A span is an offset and a length in the text: "ab cd" has the spans {0, 2} and {3, 2}.
      for (WordSpan span : v.table->words) words.emplace_back(WordAt(v.text, span));
    });
  }
  return words;
}

// The caller must hold m_storeLock exclusively, because this replaces the document and updates the
// verification state.
Status Store::verifyLocked() {
  constexpr auto kReuseFor = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  // The age counts from the start of the last successful run: after one begun at 10.0 s, a call at
  // 10.9 s returns at once and one at 11.0 s hashes again. A failure does not set m_lastHashed, so
  // it is never reused as a success.
  if (m_tables && m_lastHashed && now - *m_lastHashed < kReuseFor) return {};
  Result<Checksums> parsed = ParseChecksums(m_texts.checksums);
  if (!parsed) return std::unexpected(std::move(parsed).error().Wrap("failed to parse checksums: "));
  m_storedChecksums = std::move(*parsed);
  for (std::size_t i = 0; i < kListCount; ++i) {
    const ListView v = view(i);
    TRY(verifyList(v.name, v.text, v.table, v.checksum.Checksum, v.checksum.Count, nullptr));
  }
  m_listsVerified = true;
  if (m_tables) m_lastHashed = now;
  return {};
}

Status Store::VerifyWordlists() {
  std::unique_lock lock(m_storeLock);
  return verifyLocked();
}

Result<Checksums> Store::GetWordlistChecksums() {
  bool verified;
  {
    // The shared lock must be released before VerifyWordlists() takes the same mutex exclusively,
    // or this thread would block itself.
    std::shared_lock lock(m_storeLock);
    verified = m_listsVerified;
  }
  if (!verified) TRY(VerifyWordlists());
  std::shared_lock lock(m_storeLock);
  return m_storedChecksums;
}

Result<WordlistInfo> Store::GetWordlistInfo() {
  TRY(VerifyWordlists());
  std::shared_lock lock(m_storeLock);
  WordlistInfo info;
  // Counts of the lists as loaded (from the tables without making the lists).
  const bool fromTables = m_loadedFromTables;
  for (std::size_t i = 0; i < kListCount; ++i) {
    const ListView v = view(i);
    // m_lists may still be empty when the words come from tables, so the table gives the count. In
    // a store that was verified but never loaded, the count is 0.
    const std::size_t count = fromTables ? v.table->words.size() : m_lists[i].size();
    info[v.name] = WordlistInfoEntry{static_cast<std::int64_t>(count), v.checksum.Algorithm, v.checksum.Checksum};
  }
  return info;
}

// Construction only stores the texts and tables; nothing is verified until a load or a
// verification is called. The static makes the first call from several threads create one store.
Store& GlobalStore() {
  // Never destroyed: background tasks may still verify while the process exits.
  static Store* store = new Store(EmbeddedTexts(), EmbeddedTables());
  return *store;
}

void InitializeWordlists() {
  static std::once_flag once;
  std::call_once(once, [] {
    Status s = GlobalStore().loadAndVerifyAll();
    if (!s) {
      std::string line = "⚠️  Warning: Wordlist verification failed at init: " + s.error().message() + "\n";
      // Written directly to the descriptor, past the stdio buffers; a failed write is ignored
      // because the warning must not stop the start.
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    }
  });
}

Status VerifyWordlists() { return GlobalStore().VerifyWordlists(); }
Result<Checksums> GetWordlistChecksums() { return GlobalStore().GetWordlistChecksums(); }
Result<WordlistInfo> GetWordlistInfo() { return GlobalStore().GetWordlistInfo(); }
// The three list functions do not verify or load anything: before InitializeWordlists() has
// succeeded they return empty vectors.
const std::vector<std::string>& FirstNames() { return GlobalStore().FirstNames(); }
const std::vector<std::string>& LastNames() { return GlobalStore().LastNames(); }
const std::vector<std::string>& FingerprintWords() { return GlobalStore().FingerprintWords(); }

}  // namespace orv42::wordlists
