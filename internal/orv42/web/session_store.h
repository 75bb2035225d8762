// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/orv42/web/clock.h"

namespace orv42::web {

class BaseMnemonicSessions {
 public:
  BaseMnemonicSessions(Clock& clock, Clock::Duration lifetime) : m_clock(clock), m_lifetime(lifetime) {}
  ~BaseMnemonicSessions();
  BaseMnemonicSessions(const BaseMnemonicSessions&) = delete;
  BaseMnemonicSessions& operator=(const BaseMnemonicSessions&) = delete;

  // Stores or replaces the entry under key and arms a timer of the full lifetime for that key.
  // When a timer fires it removes whatever entry is under its key at that moment, so an entry
  // replaced before an earlier timer fires goes with that earlier timer.
  void Store(const std::string& key, std::string mnemonic);
  std::optional<std::string> Load(const std::string& key);
  std::size_t size();

 private:
  void remove(const std::string& key);

  Clock& m_clock;
  const Clock::Duration m_lifetime;
  std::mutex m_lock;
  std::map<std::string, std::string> m_entries;
};

}  // namespace orv42::web
