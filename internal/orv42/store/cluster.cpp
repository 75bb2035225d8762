// The cluster's access token and the store's durability settings.
#include "internal/orv42/store/cluster.h"

namespace orv42::store {

namespace {

constexpr std::string_view kTokenKey = "orv42:access-token";

std::string lifeMs() { return std::to_string(std::chrono::milliseconds(kTokenLife).count()); }

// cluster_token_renew: KEYS token; ARGV token, life. 1 renewed (or put back), 0 another token is there.
const RedisScript kRenew("cluster_token_renew", R"(
local held = redis.call('GET', KEYS[1])
if held and held ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)");

}  // namespace

support::Result<std::string> JoinCluster(RedisPool& pool, const std::string& candidate) {
  TRY_ASSIGN(RedisReply set, pool.Command({"SET", std::string(kTokenKey), candidate, "NX", "PX", lifeMs()}));
  if (set.type == RedisReply::Type::Status) return candidate;
  TRY_ASSIGN(RedisReply held, pool.Command({"GET", std::string(kTokenKey)}));
  // Gone between the two calls (its last replica just went): this replica starts the cluster anew.
  if (held.IsNil()) return JoinCluster(pool, candidate);
  if (held.IsError()) return support::Fail("reading the cluster's access token: " + held.text);
  return held.text;
}

support::Status RenewClusterToken(RedisPool& pool, const std::string& token) {
  TRY_ASSIGN(RedisReply r, pool.Run(kRenew, {std::string(kTokenKey)}, {token, lifeMs()}));
  if (r.integer != 1) return support::Fail("the store holds another access token for this cluster");
  return {};
}

support::Result<std::vector<std::string>> DurabilityWarnings(RedisPool& pool) {
  std::vector<std::string> warnings;
  auto setting = [&pool](const char* name) -> support::Result<std::string> {
    TRY_ASSIGN(RedisReply r, pool.Command({"CONFIG", "GET", name}));
    if (r.IsError() || r.elements.size() != 2) return std::string();
    return r.elements[1].text;
  };
  TRY_ASSIGN(std::string appendonly, setting("appendonly"));
  TRY_ASSIGN(std::string appendfsync, setting("appendfsync"));
  if (appendonly.empty() || appendfsync.empty()) {
    warnings.push_back("⚠️  Could not read the store's persistence settings (CONFIG GET): make sure it runs with "
                       "appendonly yes and appendfsync always");
    return warnings;
  }
  if (appendonly != "yes") {
    warnings.push_back("⚠️  The store runs with appendonly " + appendonly +
                       ": registrations and tokens can be lost when it restarts (set appendonly yes)");
  }
  if (appendfsync != "always") {
    warnings.push_back("⚠️  The store runs with appendfsync " + appendfsync +
                       ": a change may be answered before it is on disk (set appendfsync always)");
  }
  return warnings;
}

}  // namespace orv42::store
