// Sealed identity documents in the shared store, for several replicas behind one address: the same
// JSON documents the files hold, in one hash by file name, so that a save on one replica loads on
// another.
#pragma once

#include "internal/orv42/core/identity_store.h"
#include "internal/orv42/store/redis.h"

namespace orv42::web {

class RedisIdentityDocuments final : public core::IdentityDocuments {
 public:
  explicit RedisIdentityDocuments(store::RedisPool& pool) : m_pool(pool) {}
  support::Status Write(const std::string& name, const std::string& text) const override;
  support::Result<std::string> Read(const std::string& name) const override;
  support::Result<std::vector<std::string>> List() const override;
  support::Status Delete(const std::string& name) const override;

 private:
  store::RedisPool& m_pool;
};

}  // namespace orv42::web
