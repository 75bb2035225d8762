// The derivation engine's own reference to the fingerprint list, and the secret and word validators.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/orv42/support/error.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::core {

// How often the engine's list is checked again against the store.
inline constexpr std::chrono::hours kIntegrityRecheckInterval{1};

// Result of GetWordlistIntegrity: ok, a status word and an error where there is one.
struct WordlistIntegrity {
  bool ok = false;
  std::string status;
  std::optional<support::Error> error;
};

class CoreWordlist {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit CoreWordlist(wordlists::Store& store, Clock clock = [] { return std::chrono::steady_clock::now(); })
      : m_store(store), m_clock(std::move(clock)) {}
  CoreWordlist(const CoreWordlist&) = delete;
  CoreWordlist& operator=(const CoreWordlist&) = delete;

  // Loads the list the first time; every call returns the outcome of that one load.
  support::Status EnsureWordlistLoaded();
  // Re-verifies the store and spot-checks the engine's list once more than an hour has passed.
  support::Status VerifyWordlistIntegrity();
  // State report for the periodic check: "not_loaded", "checksum_error", "verified",
  // "needs_verification" or "count_mismatch".
  WordlistIntegrity GetWordlistIntegrity();
  // Whether the word, lower-cased, is in the fingerprint list.
  bool IsValidWord(std::string_view word);
  // Zero-based position of an exact (already lower-case) word, when loaded and present.
  std::optional<int> IndexOf(std::string_view word);

  // The engine's list; empty until a successful load.
  const std::vector<std::string>& coreWordList() const { return m_coreWordList; }

 private:
  void load();

  wordlists::Store& m_store;
  Clock m_clock;
  std::once_flag m_loadOnce;
  support::Status m_loadResult;
  std::vector<std::string> m_coreWordList;
  std::unordered_map<std::string_view, int> m_coreWordIndex;
  std::shared_mutex m_coreListLock;
  std::chrono::steady_clock::time_point m_lastIntegrityCheck{};
};

// The engine's list over the process store.
CoreWordlist& GlobalCoreWordlist();

support::Status EnsureWordlistLoaded();
support::Status VerifyWordlistIntegrity();
WordlistIntegrity GetWordlistIntegrity();
bool IsValidWord(std::string_view word);

// The rule for master secrets: at least 8 bytes, and not decimal digits only.
support::Status ValidateSecret(std::string_view secret);

}  // namespace orv42::core
