// Pending logins in the shared store, for several replicas behind one address: a login started on one
// replica can be approved on another and polled on a third. Each login is one hash; the store's
// indexes (all logins, each client's logins, by deadline) hold the caps across replicas. Every change
// is one server-side script, a .lua file beside this one. Times are the replicas' wall clock in
// milliseconds (replicas keep their clocks in step); a key's own expiry in the store, a while after
// the deadline, only cleans up after a replica that went away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"

namespace orv42::web {

class RedisAuths final : public AuthStore {
 public:
  // A callback in flight holds the login this long at most (the callback's own limit, and room).
  static constexpr std::chrono::seconds kCallbackHold{15};

  // nowMs: wall-clock milliseconds (tests pass their own).
  RedisAuths(store::RedisPool& pool, Clock::Duration lifetime = PendingAuths::kDefaultLifetime,
             std::size_t capacity = PendingAuths::kDefaultCapacity, std::function<std::int64_t()> nowMs = {});

  support::Result<Started> Start(const NewLogin& login) override;
  support::Result<std::optional<PendingLogin>> Load(const std::string& code) override;
  support::Result<bool> Remove(const std::string& code) override;
  support::Result<bool> BeginCallback(const std::string& code, const AuthResult* ifLost = nullptr) override;
  support::Result<bool> FirstUseOfRequestId(const std::string& id, std::chrono::seconds window) override;
  support::Status EndCallback(const std::string& code) override;
  support::Result<bool> OfferResult(const std::string& code, const AuthResult& result) override;
  support::Result<std::optional<AuthResult>> TakeResult(const std::string& code) override;
  support::Result<FailedApproval> CountFailedApproval(const std::string& code) override;
  support::Status MarkVerified(const std::string& code) override;
  Clock::Duration lifetime() const override { return m_lifetime; }

  support::Result<std::optional<std::string>> RemoveIfExpired(const std::string& code) override;

 private:
  std::string key(const std::string& code) const;
  std::int64_t now() const { return m_nowMs(); }

  store::RedisPool& m_pool;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  const std::function<std::int64_t()> m_nowMs;
};

}  // namespace orv42::web
