// Base-mnemonic sessions in the shared store.
#include "internal/orv42/web/areas/generation/redis_sessions.h"

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

namespace {

using store::RedisReply;
using store::RedisScript;

constexpr std::string_view kIndex = "orv42:sessions";

// session_store: KEYS session, index; ARGV name, mnemonic, now, deadline, key life, capacity. 1 stored,
// 0 full. Replacing a session is always possible and moves its deadline.
const RedisScript kStore("session_store", R"(
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[3])
if redis.call('EXISTS', KEYS[1]) == 0 and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[6]) then return 0 end
redis.call('HSET', KEYS[1], 'm', ARGV[2], 'exp', ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
)");

// The session's name in the store: the access token hashed, so that no listing of keys shows a token.
std::string nameOf(const std::string& key) { return support::HexEncode(crypto::Sha256(crypto::AsBytes(key))); }

}  // namespace

RedisSessions::RedisSessions(store::RedisPool& pool, Clock::Duration lifetime, std::size_t capacity,
                             std::function<std::int64_t()> nowMs)
    : m_pool(pool), m_lifetime(lifetime), m_capacity(capacity), m_nowMs(nowMs ? std::move(nowMs) : store::WallClockMilliseconds) {}

support::Result<bool> RedisSessions::Store(const std::string& key, std::string mnemonic) {
  const std::string name = nameOf(key);
  const std::int64_t now = m_nowMs();
  std::vector<std::string> args{name, std::move(mnemonic), std::to_string(now), std::to_string(now + store::Milliseconds(m_lifetime)),
                                std::to_string(store::Milliseconds(m_lifetime) + store::Milliseconds(kCleanupGrace)), std::to_string(m_capacity)};
  support::Result<RedisReply> r = m_pool.Run(kStore, {"orv42:session:" + name, std::string(kIndex)}, args);
  crypto::WipeString(args[1]);
  if (!r) return std::unexpected(std::move(r).error());
  return r->integer == 1;
}

support::Result<std::optional<std::string>> RedisSessions::Load(const std::string& key) {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HMGET", "orv42:session:" + nameOf(key), "m", "exp"}));
  if (r.elements.size() != 2 || r.elements[0].IsNil()) return std::optional<std::string>();
  std::optional<std::string> words;
  if (r.elements[1].Number() > m_nowMs()) words = std::move(r.elements[0].text);
  crypto::WipeString(r.elements[0].text);
  return words;
}

}  // namespace orv42::web
