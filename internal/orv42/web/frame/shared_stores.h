// The stores several replicas share, all in one Redis store: each area's store in its shared form,
// built from one connection pool. The frame uses them in place of this process's own stores.
#pragma once

#include <chrono>
#include <memory>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/approval_keys/redis_approval_keys.h"
#include "internal/orv42/web/areas/generation/redis_sessions.h"
#include "internal/orv42/web/areas/identity_files/redis_identity_documents.h"
#include "internal/orv42/web/areas/identity_registration/identity_registry.h"
#include "internal/orv42/web/areas/login_approval/redis_auths.h"
#include "internal/orv42/web/areas/server_setup/redis_setups.h"
#include "internal/orv42/web/areas/server_setup/redis_tokens.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

struct ServerOptions;

class SharedStores {
 public:
  // How long a replica waits for its subscription to the set-ups' news at start.
  static constexpr std::chrono::seconds kListenWait{5};

  SharedStores(store::RedisPool& pool, Clock& clock, const ServerOptions& options);

  // Subscribes to the set-ups' news; a replica serves only once this succeeded.
  support::Status Listen() { return setups.Listen(kListenWait); }

  RedisAuths auths;
  RedisSessions sessions;
  RedisSetups setups;
  RedisIdentityRegistry registry;
  RedisTokens tokens;
  RedisApprovalKeys approvalKeys;
  std::shared_ptr<const core::IdentityDocuments> documents;
};

}  // namespace orv42::web
