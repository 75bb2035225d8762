// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#include "internal/orv42/web/session_store.h"

#include "internal/orv42/crypto/wipe.h"

namespace orv42::web {

BaseMnemonicSessions::~BaseMnemonicSessions() {
  std::lock_guard lock(m_lock);
  for (auto& [key, mnemonic] : m_entries) crypto::WipeString(mnemonic);
}

void BaseMnemonicSessions::Store(const std::string& key, std::string mnemonic) {
  {
    std::lock_guard lock(m_lock);
    auto [it, inserted] = m_entries.try_emplace(key);
    if (!inserted) crypto::WipeString(it->second);
    it->second = std::move(mnemonic);
  }
  m_clock.After(m_lifetime, [this, key] { remove(key); });
}

std::optional<std::string> BaseMnemonicSessions::Load(const std::string& key) {
  std::lock_guard lock(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

std::size_t BaseMnemonicSessions::size() {
  std::lock_guard lock(m_lock);
  return m_entries.size();
}

void BaseMnemonicSessions::remove(const std::string& key) {
  std::lock_guard lock(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  crypto::WipeString(it->second);
  m_entries.erase(it);
}

}  // namespace orv42::web
