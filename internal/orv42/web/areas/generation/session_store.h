// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

class BaseMnemonicSessions {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  BaseMnemonicSessions(Clock& clock, Clock::Duration lifetime, std::size_t capacity = kDefaultCapacity)
      : m_clock(clock), m_lifetime(lifetime), m_capacity(capacity) {}
  ~BaseMnemonicSessions();
  BaseMnemonicSessions(const BaseMnemonicSessions&) = delete;
  BaseMnemonicSessions& operator=(const BaseMnemonicSessions&) = delete;

  // Stores or replaces the entry under key; it lives the full lifetime from this store on (one
  // deadline per key, moved by every store). False, and nothing stored, when the store is full
  // and the key is new.
  bool Store(const std::string& key, std::string mnemonic);
  std::optional<std::string> Load(const std::string& key);
  std::size_t size();

 private:
  struct Entry {
    std::string mnemonic;
    std::shared_ptr<Clock::Timer> expiry;
    std::uint64_t generation = 0;
  };
  void expire(const std::string& key, std::uint64_t generation);

  Clock& m_clock;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  std::mutex m_lock;
  std::uint64_t m_generation = 0;
  std::map<std::string, Entry> m_entries;
};

}  // namespace orv42::web
