// Base-mnemonic sessions in the shared store, for several replicas behind one address: an identity
// asked for on one replica comes from the mnemonic stored on another. Keys are named by a hash of the
// access token, never by the token; the cap counts every replica's sessions. Times are the replicas'
// wall clock in milliseconds; a key's own expiry in the store, a while after its deadline, only cleans
// up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/generation/session_store.h"

namespace orv42::web {

class RedisSessions final : public SessionStore {
 public:
  RedisSessions(store::RedisPool& pool, Clock::Duration lifetime,
                std::size_t capacity = BaseMnemonicSessions::kDefaultCapacity, std::function<std::int64_t()> nowMs = {});

  support::Result<bool> Store(const std::string& key, std::string mnemonic) override;
  support::Result<std::optional<std::string>> Load(const std::string& key) override;

 private:
  store::RedisPool& m_pool;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  const std::function<std::int64_t()> m_nowMs;
};

}  // namespace orv42::web
