// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/orv42/web/frame/deadline_map.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

class BaseMnemonicSessions {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  BaseMnemonicSessions(Clock& clock, Clock::Duration lifetime, std::size_t capacity = kDefaultCapacity)
      : m_map(clock, lifetime, capacity) {}
  BaseMnemonicSessions(const BaseMnemonicSessions&) = delete;
  BaseMnemonicSessions& operator=(const BaseMnemonicSessions&) = delete;

  // Stores or replaces the entry under key; it lives the full lifetime from this store on (one
  // deadline per key, moved by every store). False, and nothing stored, when the store is full
  // and the key is new.
  bool Store(const std::string& key, std::string mnemonic);
  std::optional<std::string> Load(const std::string& key) const;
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
