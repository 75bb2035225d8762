// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#include "internal/orv42/web/areas/generation/session_store.h"

#include "internal/orv42/crypto/wipe.h"

namespace orv42::web {

BaseMnemonicSessions::~BaseMnemonicSessions() {
  std::lock_guard lock(m_lock);
  for (auto& [key, entry] : m_entries) {
    if (entry.expiry) entry.expiry->Cancel();
    crypto::WipeString(entry.mnemonic);
  }
}

bool BaseMnemonicSessions::Store(const std::string& key, std::string mnemonic) {
  std::shared_ptr<Clock::Timer> replaced;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
      if (m_entries.size() >= m_capacity) {
        crypto::WipeString(mnemonic);
        return false;
      }
      it = m_entries.try_emplace(key).first;
    }
    Entry& entry = it->second;
    crypto::WipeString(entry.mnemonic);
    entry.mnemonic = std::move(mnemonic);
    replaced = std::move(entry.expiry);
    // The generation tells a timer that fires late (after being replaced) that it is stale.
    const std::uint64_t generation = ++m_generation;
    entry.generation = generation;
    entry.expiry = m_clock.After(m_lifetime, [this, key, generation] { expire(key, generation); });
  }
  if (replaced) replaced->Cancel();
  return true;
}

std::optional<std::string> BaseMnemonicSessions::Load(const std::string& key) {
  std::lock_guard lock(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::nullopt;
  return it->second.mnemonic;
}

std::size_t BaseMnemonicSessions::size() {
  std::lock_guard lock(m_lock);
  return m_entries.size();
}

void BaseMnemonicSessions::expire(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end() || it->second.generation != generation) return;
  crypto::WipeString(it->second.mnemonic);
  m_entries.erase(it);
}

}  // namespace orv42::web
