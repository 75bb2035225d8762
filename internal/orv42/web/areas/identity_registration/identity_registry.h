// Registered identities, by the hash of their fingerprint and (servers) by server ID: in this process
// (IdentityRegistry) or in the shared store of several replicas (RedisIdentityRegistry). A store that
// cannot be reached answers with an error of ErrorKind::Unavailable. No HTTP types here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/store/redis.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/stores/identity_registry_store.h"

namespace orv42::web {

class IdentityRegistry final : public IdentityRegistryStore {
 public:
  support::Status Put(const core::Identity& identity) override;
  support::Result<IdentityPtr> ByFingerprint(const std::string& fingerprint) const override;
  support::Result<IdentityPtr> ByServerID(const std::string& serverID) const override;
  support::Result<IdentityPtr> Revoke(const std::string& fingerprint) override;
  support::Result<IdentityPtr> RevokeServer(const std::string& serverID) override;

 private:
  mutable std::mutex m_lock;
  std::map<std::string, IdentityPtr> m_byFingerprint;
  std::map<std::string, IdentityPtr> m_byServerID;
};

// One hash of identities (the identity's JSON by fingerprint hash) and one of server IDs; a record and
// its server ID change together in one script.
class RedisIdentityRegistry final : public IdentityRegistryStore {
 public:
  explicit RedisIdentityRegistry(store::RedisPool& pool) : m_pool(pool) {}
  support::Status Put(const core::Identity& identity) override;
  support::Result<IdentityPtr> ByFingerprint(const std::string& fingerprint) const override;
  support::Result<IdentityPtr> ByServerID(const std::string& serverID) const override;
  support::Result<IdentityPtr> Revoke(const std::string& fingerprint) override;
  support::Result<IdentityPtr> RevokeServer(const std::string& serverID) override;

 private:
  store::RedisPool& m_pool;
};

}  // namespace orv42::web
