// Base-mnemonic sessions in the shared store (the script: session_store.lua beside this file).
#include "internal/orv42/web/areas/generation/redis_sessions.h"

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/store/key_schema.h"
#include "internal/orv42/support/hex.h"
#include "orv42_web_lua/session_store.h"

namespace orv42::web {

namespace {

using store::RedisReply;
namespace keys = store::keys;

// The session's name in the store: the access token hashed, so that no listing of keys shows a token.
std::string nameOf(const std::string& key) { return support::HexEncode(crypto::Sha256(crypto::AsBytes(key))); }

}  // namespace

// Without a clock of its own the store uses wall time in milliseconds. Deadlines are written to a
// shared store and compared there with the clock of whichever process reads them, so a clock local
// to one process would not do.
RedisSessions::RedisSessions(store::RedisPool& pool, Clock::Duration lifetime, std::size_t capacity,
                             std::function<std::int64_t()> nowMs)
    : m_pool(pool), m_lifetime(lifetime), m_capacity(capacity), m_nowMs(nowMs ? std::move(nowMs) : store::WallClockMilliseconds) {}

support::Result<bool> RedisSessions::Store(const std::string& key, std::string mnemonic) {
  const std::string name = nameOf(key);
  // The clock is read once, so the time and the deadline agree: at 1000 with a lifetime of 600000
  // the deadline is 601000. The key itself is given a longer life, by the cleanup grace.
  const std::int64_t now = m_nowMs();
  lua::SessionStoreScript call{
      .keys = {.session = keys::Session(name), .index = std::string(keys::kSessions)},
      .args = {.name = name,
               .mnemonic = std::move(mnemonic),
               .now = std::to_string(now),
               .deadline = std::to_string(now + store::Milliseconds(m_lifetime)),
               .key_life = std::to_string(store::Milliseconds(m_lifetime) + store::Milliseconds(keys::kCleanupGrace)),
               .capacity = std::to_string(m_capacity)}};
  support::Result<RedisReply> r = m_pool.Run(call);
  // The script arguments hold the words, so they are wiped before the result is looked at, and a
  // failed call leaves none behind there either.
  crypto::WipeString(call.args.mnemonic);
  if (!r) return std::unexpected(std::move(r).error());
  // Only 1 means stored; the handlers report any other number as too many sessions.
  return r->integer == 1;
}

support::Result<std::optional<std::string>> RedisSessions::Load(const std::string& key) {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HMGET", keys::Session(nameOf(key)), "m", "exp"}));
  // HMGET answers with one element for each field asked for, nil where it is missing, so a missing
  // session shows as a nil first element.
  if (r.elements.size() != 2 || r.elements[0].IsNil()) return std::optional<std::string>();
  std::optional<std::string> words;
  // The deadline itself counts as expired. The check is needed because the key outlives the
  // deadline by the grace period.
  if (r.elements[1].Number() > m_nowMs()) words = std::move(r.elements[0].text);
  // This clears the words of an expired session, and whatever a move may have left in the source
  // string.
  crypto::WipeString(r.elements[0].text);
  return words;
}

}  // namespace orv42::web
