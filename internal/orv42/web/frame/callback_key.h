// The service's callback key: the Ed25519 key every callback to a login server is signed with. One
// per service: kept in data/orv42/callback-key.json (mode 0600, directory 0700), made at the first
// start; with a shared store one per cluster, kept in the store, made by the first replica to start.
#pragma once

#include <string_view>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/webhook_signature.h"

namespace orv42::store {
class RedisPool;
}

namespace orv42::web {

inline constexpr std::string_view kCallbackKeyPath = "data/orv42/callback-key.json";

// The key in force, made first when there is none. A file or stored value that cannot be read as a
// key is an error (it is never replaced: login servers may hold its public key).
support::Result<SigningKey> LoadOrMakeCallbackKey(store::RedisPool* pool);

}  // namespace orv42::web
