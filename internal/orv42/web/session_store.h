// Base mnemonics kept for a short while under the access token of the request that stored them,
// so that identities can be asked for by index without sending the proof again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orv42::web {

class BaseMnemonicSessions {
 public:
  BaseMnemonicSessions(boost::asio::io_context& timers, std::chrono::milliseconds lifetime)
      : m_timers(timers), m_lifetime(lifetime) {}
  ~BaseMnemonicSessions();

  // Stores or replaces the entry under key and arms a timer of the full lifetime for that key.
  // When a timer fires it removes whatever entry is under its key at that moment.
  void Store(const std::string& key, std::string mnemonic);
  std::optional<std::string> Load(const std::string& key);
  std::size_t size();

 private:
  void remove(const std::string& key);

  boost::asio::io_context& m_timers;
  const std::chrono::milliseconds m_lifetime;
  std::mutex m_lock;
  std::map<std::string, std::string> m_entries;
};

}  // namespace orv42::web
