// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#include "internal/orv42/web/areas/generation/session_store.h"

#include <memory>

#include "internal/orv42/crypto/wipe.h"

namespace orv42::web {

BaseMnemonicSessions::Stored::~Stored() { crypto::WipeString(mnemonic); }

support::Result<bool> BaseMnemonicSessions::Store(const std::string& key, std::string mnemonic) {
  // Refused, the entry is dropped here and wipes the words with it.
  return m_map.Put(key, std::make_shared<const Stored>(std::move(mnemonic))).stored != nullptr;
}

support::Result<std::optional<std::string>> BaseMnemonicSessions::Load(const std::string& key) {
  std::shared_ptr<const Stored> stored = m_map.Load(key);
  if (!stored) return std::optional<std::string>();
  return std::optional<std::string>(stored->mnemonic);
}

}  // namespace orv42::web
