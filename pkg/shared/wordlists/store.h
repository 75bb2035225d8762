// The compiled-in word lists, their checksum document and their verification.
#pragma once

#include <cstdint>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/support/error.h"
#include "pkg/shared/wordlists/tables.h"

namespace orv42::wordlists {

struct ListChecksum {
  std::string File;       // "file": informational source path
  std::string Algorithm;  // "algorithm": informational, verification always uses SHA3-512
  std::string Checksum;   // "checksum": 128 lower-case hex characters
  std::int64_t Count = 0; // "count"
};

struct Checksums {
  ListChecksum Firstname;    // "firstname"
  ListChecksum Lastname;     // "lastname"
  ListChecksum Fingerprint;  // "fingerprint"
};

// The four texts a store verifies. The process store uses the compiled-in ones; tests hand in
// altered copies.
struct WordlistTexts {
  std::string_view firstname;
  std::string_view lastname;
  std::string_view fingerprint;
  std::string_view checksums;
};

// The texts compiled into the program.
WordlistTexts EmbeddedTexts();

// One entry of GetWordlistInfo.
struct WordlistInfoEntry {
  std::int64_t count = 0;
  std::string algorithm;
  std::string checksum;
};
using WordlistInfo = std::map<std::string, WordlistInfoEntry>;

// Verifies one list text against its document entry (SHA3-512 digest, then word count, then
// duplicates) and returns its words. file and algorithm are accepted but not consulted.
support::Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view text,
                                                        std::string_view file, std::string_view algorithm,
                                                        std::string_view checksum, std::int64_t count);

// Parses the checksum document. Keys match case-insensitively, null leaves a member empty,
// unknown keys are ignored, and a value of the wrong type is an error.
support::Result<Checksums> ParseChecksums(std::string_view document);

class Store {
 public:
  // With tables (built from exactly these texts, which are then the program's read-only data), a
  // verification hashes and counts but does not split the texts again, and a verification within
  // a second of a successful one reuses its result (the start-up sequence verifies four times in a
  // row). Without tables (altered texts in tests) every verification splits and hashes.
  explicit Store(WordlistTexts texts, std::optional<WordTables> tables = std::nullopt)
      : m_texts(texts), m_tables(tables) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The initialisation load: parses the document and fills the three lists. Run once.
  support::Status loadAndVerifyAll();
  // Re-reads the document and re-verifies all three texts; reports the first failure.
  support::Status VerifyWordlists();
  // A copy of the document as last read (verifying first when nothing was verified yet).
  support::Result<Checksums> GetWordlistChecksums();
  // Verifies, then reports count, algorithm and checksum of "firstname", "lastname", "fingerprint".
  support::Result<WordlistInfo> GetWordlistInfo();

  // The lists, set only by loadAndVerifyAll and never changed afterwards; empty when it failed.
  // From tables they are made on first use, so a start that only verifies never copies them.
  const std::vector<std::string>& FirstNames() const { return list(kFirstname); }
  const std::vector<std::string>& LastNames() const { return list(kLastname); }
  const std::vector<std::string>& FingerprintWords() const { return list(kFingerprint); }

 private:
  enum ListIndex : std::size_t { kFirstname, kLastname, kFingerprint, kListCount };
  // One list as the checks see it: its name, its text, its table (null without tables) and its
  // entry of the checksum document.
  struct ListView {
    const char* name;
    std::string_view text;
    const WordTable* table;
    const ListChecksum& checksum;
  };
  ListView view(std::size_t index) const;
  support::Status verifyLocked();
  const std::vector<std::string>& list(std::size_t index) const;

  const WordlistTexts m_texts;
  const std::optional<WordTables> m_tables;
  std::shared_mutex m_storeLock;
  Checksums m_storedChecksums;
  mutable std::vector<std::string> m_lists[kListCount];
  std::atomic<bool> m_loadedFromTables{false};
  mutable std::once_flag m_madeFromTable[kListCount];
  bool m_listsVerified = false;
  std::optional<std::chrono::steady_clock::time_point> m_lastHashed;  // tables only
};

// The process store over the compiled-in texts.
Store& GlobalStore();

// Runs the process store's initialisation load once; on failure prints the warning line on
// standard output and carries on (the entry's own checks stop the program).
void InitializeWordlists();

// The process store's operations and lists.
support::Status VerifyWordlists();
support::Result<Checksums> GetWordlistChecksums();
support::Result<WordlistInfo> GetWordlistInfo();
const std::vector<std::string>& FirstNames();
const std::vector<std::string>& LastNames();
const std::vector<std::string>& FingerprintWords();

}  // namespace orv42::wordlists
