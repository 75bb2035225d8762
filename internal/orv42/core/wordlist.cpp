// The derivation engine's own reference to the fingerprint list, and the secret and word validators.
#include "internal/orv42/core/wordlist.h"

#include "internal/orv42/crypto/unicode.h"

namespace orv42::core {

using support::Fail;
using support::Status;

// Keeps a private copy of the fingerprint list, checked against the store when loaded and again at
// intervals. The load runs once, fills the list and its index, and leaves an outcome that
// EnsureWordlistLoaded hands to every later caller; the lookups go through it first. After that
// the list and index are only read, while the time of the last check keeps changing and is guarded
// by the lock. The free functions forward to one process-wide instance.
void CoreWordlist::load() {
  Status verified = m_store.VerifyWordlists();
  if (!verified) {
    m_loadResult = std::unexpected(std::move(verified).error().Wrap("🔐 CRITICAL: Wordlist integrity check failed: "));
    return;
  }
  m_coreWordList = m_store.FingerprintWords();
  if (m_coreWordList.empty()) {
    m_loadResult = Fail("🔐 CRITICAL: Wordlist is empty after verification");
    return;
  }
  m_coreWordIndex.reserve(m_coreWordList.size());
  for (std::size_t i = 0; i < m_coreWordList.size(); ++i) {
    // The keys are views into the strings of m_coreWordList, so that vector must not be changed or
    // reassigned afterwards. If a word occurs twice, emplace keeps the first position.
    m_coreWordIndex.emplace(m_coreWordList[i], static_cast<int>(i));
  }
  std::unique_lock lock(m_coreListLock);
  m_lastIntegrityCheck = m_clock();
  m_loadResult = {};
}

Status CoreWordlist::EnsureWordlistLoaded() {
  // A failed load is final, as load returns normally and the flag counts as used. Callers that
  // arrive during the load wait here, so the result can be read without the lock.
  std::call_once(m_loadOnce, [this] { load(); });
  return m_loadResult;
}

Status CoreWordlist::VerifyWordlistIntegrity() {
  {
    // The inner scope releases the shared lock before the exclusive one is requested; holding both
    // on one thread would deadlock.
    std::shared_lock lock(m_coreListLock);
    if (m_clock() - m_lastIntegrityCheck <= kIntegrityRecheckInterval) return {};
  }
  std::unique_lock lock(m_coreListLock);
  Status verified = m_store.VerifyWordlists();
  if (!verified) return std::unexpected(std::move(verified).error().Wrap("periodic wordlist verification failed: "));
  const std::vector<std::string>& source = m_store.FingerprintWords();
  if (m_coreWordList.size() != source.size()) {
    return Fail("wordlist length mismatch: local=" + std::to_string(m_coreWordList.size()) +
                ", source=" + std::to_string(source.size()));
  }
  const std::size_t n = m_coreWordList.size();
  for (std::size_t i = 0; i < 10 && n > 0; ++i) {
    // Samples ten spread positions instead of comparing everything: with 1000 words these are 0,
    // 137, 274 and so on to 959, then 96 and 233. Lists shorter than ten words repeat positions.
    std::size_t p = (i * 137) % n;
    if (m_coreWordList[p] != source[p]) {
      return Fail("wordlist corruption detected at index " + std::to_string(p));
    }
  }
  // Reached only on success, so after a failure the next call checks again instead of waiting an
  // hour.
  m_lastIntegrityCheck = m_clock();
  return {};
}

WordlistIntegrity CoreWordlist::GetWordlistIntegrity() {
  Status loaded = EnsureWordlistLoaded();
  if (!loaded) return {false, "not_loaded", loaded.error()};
  support::Result<wordlists::Checksums> checksums = m_store.GetWordlistChecksums();
  if (!checksums) return {false, "checksum_error", checksums.error()};
  const std::int64_t expected = checksums->Fingerprint.Count;
  const auto actual = static_cast<std::int64_t>(m_coreWordList.size());
  if (actual == expected) {
    std::shared_lock lock(m_coreListLock);
    if (m_clock() - m_lastIntegrityCheck > kIntegrityRecheckInterval) {
      // Still ok: an overdue check is reported, not carried out. VerifyWordlistIntegrity has to be
      // called for that.
      return {true, "needs_verification", std::nullopt};
    }
    return {true, "verified", std::nullopt};
  }
  return {false, "count_mismatch",
          support::Error("fingerprint word count mismatch: expected " + std::to_string(expected) + ", got " +
                         std::to_string(actual))};
}

bool CoreWordlist::IsValidWord(std::string_view word) {
  if (!EnsureWordlistLoaded()) return false;
  std::string lower = crypto::ToLower(word);
  return m_coreWordIndex.contains(lower);
}

std::optional<int> CoreWordlist::IndexOf(std::string_view word) {
  if (!EnsureWordlistLoaded()) return std::nullopt;
  // Looks the word up as given, without the lower-casing of IsValidWord, so a capitalised word can
  // be valid there and have no position here.
  auto it = m_coreWordIndex.find(word);
  if (it == m_coreWordIndex.end()) return std::nullopt;
  return it->second;
}

CoreWordlist& GlobalCoreWordlist() {
  // Never destroyed: background tasks may still use it while the process exits.
  static CoreWordlist* core = new CoreWordlist(wordlists::GlobalStore());
  return *core;
}

Status EnsureWordlistLoaded() { return GlobalCoreWordlist().EnsureWordlistLoaded(); }
Status VerifyWordlistIntegrity() { return GlobalCoreWordlist().VerifyWordlistIntegrity(); }
WordlistIntegrity GetWordlistIntegrity() { return GlobalCoreWordlist().GetWordlistIntegrity(); }
bool IsValidWord(std::string_view word) { return GlobalCoreWordlist().IsValidWord(word); }

Status ValidateSecret(std::string_view secret) {
  constexpr std::size_t kMinSecretBytes = 8;
  if (secret.size() < kMinSecretBytes) {
    return Fail("secret must be at least " + std::to_string(kMinSecretBytes) + " characters",
                support::ErrorKind::InvalidInput);
  }
  std::size_t pos = 0;
  while (pos < secret.size()) {
    crypto::DecodedRune r = crypto::DecodeRune(secret, pos);
    // The first character other than 0 to 9 settles it: "1234567a" passes at its last character,
    // "12345678" runs to the end and is refused. Digits of other scripts count as symbols.
    if (r.codePoint < '0' || r.codePoint > '9') return {};
    pos += r.width;
  }
  return Fail("secret cannot be numbers only - please include letters or symbols", support::ErrorKind::InvalidInput);
}

}  // namespace orv42::core
