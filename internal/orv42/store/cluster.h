// What replicas sharing one store agree on at start: one access token for all of them, and a store
// that keeps every change on disk before it answers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/orv42/store/redis.h"

namespace orv42::store {

// The access token lives in the store while any replica lives: each replica renews it every
// kTokenRenewal for kTokenLife. When every replica is gone it expires, and the next replica to start
// makes a new one, as a restart of a single process does.
inline constexpr std::chrono::seconds kTokenLife{60};
inline constexpr std::chrono::seconds kTokenRenewal{15};

// The cluster's access token: the one in the store, or candidate when there is none yet (then this
// replica is the first, and candidate becomes the cluster's).
support::Result<std::string> JoinCluster(RedisPool& pool, const std::string& candidate);
// Keeps the token alive (and puts it back should the store have lost it). An error when the store
// holds another token: this replica no longer speaks for the cluster.
support::Status RenewClusterToken(RedisPool& pool, const std::string& token);

// Lines to warn with when the store does not keep every change on disk before answering
// (appendonly yes, appendfsync always), or when its settings cannot be read.
support::Result<std::vector<std::string>> DurabilityWarnings(RedisPool& pool);

}  // namespace orv42::store
