// Enrolled approval keys in the shared store, for several replicas behind one address: one hash, user
// identity -> the same record the key file holds ({"public_key", "enrolled_at"}). An enrolment is one
// script, so two replicas enrolling at once cannot both win; the cap counts every replica's keys.
#pragma once

#include <functional>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"

namespace orv42::web {

class RedisApprovalKeys final : public ApprovalKeyStore {
 public:
  explicit RedisApprovalKeys(store::RedisPool& pool, std::size_t capacity = kDefaultCapacity,
                             std::function<support::WallTime()> now = [] { return support::WallTime::Now(); });

  support::Result<Enrolment> Enroll(const std::string& user, const core::ApprovalPublicKey& key,
                                    support::WallTime* enrolledAt = nullptr) override;
  support::Result<Revocation> Revoke(const std::string& user) override;
  support::Result<std::optional<EnrolledKey>> Lookup(const std::string& user) const override;

 private:
  store::RedisPool& m_pool;
  const std::size_t m_capacity;
  const std::function<support::WallTime()> m_now;
};

}  // namespace orv42::web
