// The stores several replicas share, built from one connection pool.
#include "internal/orv42/web/frame/shared_stores.h"

#include "internal/orv42/web/frame/server.h"

namespace orv42::web {

SharedStores::SharedStores(store::RedisPool& pool, Clock& clock, const ServerOptions& options)
    : auths(pool, options.authLifetime),
      sessions(pool, options.sessionLifetime),
      setups(pool, clock, options.setupLifetime),
      registry(pool),
      tokens(pool),
      approvalKeys(pool),
      documents(std::make_shared<RedisIdentityDocuments>(pool)) {}

}  // namespace orv42::web
