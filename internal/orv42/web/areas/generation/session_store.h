// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/deadline_map.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// Where the sessions live: in this process (BaseMnemonicSessions) or in the shared store of several
// replicas. A store that cannot be reached answers with an error of ErrorKind::Unavailable.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores or replaces the mnemonic under key; it lives the full lifetime from this store on. False,
  // and nothing stored, when the store is full and the key is new.
  virtual support::Result<bool> Store(const std::string& key, std::string mnemonic) = 0;
  virtual support::Result<std::optional<std::string>> Load(const std::string& key) = 0;
};

class BaseMnemonicSessions final : public SessionStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  BaseMnemonicSessions(Clock& clock, Clock::Duration lifetime, std::size_t capacity = kDefaultCapacity)
      : m_map(clock, lifetime, capacity) {}
  BaseMnemonicSessions(const BaseMnemonicSessions&) = delete;
  BaseMnemonicSessions& operator=(const BaseMnemonicSessions&) = delete;

  // One deadline per key, moved by every store.
  support::Result<bool> Store(const std::string& key, std::string mnemonic) override;
  support::Result<std::optional<std::string>> Load(const std::string& key) override;
  std::size_t size() const { return m_map.size(); }

 private:
  // One stored mnemonic, wiped when the last holder lets it go (replaced, expired, refused or the
  // store going away).
  struct Stored {
    explicit Stored(std::string words) : mnemonic(std::move(words)) {}
    ~Stored();
    Stored(const Stored&) = delete;
    Stored& operator=(const Stored&) = delete;
    std::string mnemonic;
  };

  DeadlineMap<Stored> m_map;
};

}  // namespace orv42::web
