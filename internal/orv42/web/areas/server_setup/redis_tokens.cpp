// The token database in the shared store.
#include "internal/orv42/web/areas/server_setup/redis_tokens.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/json.h"

namespace orv42::web {

namespace {

using store::RedisReply;
using store::RedisScript;

// The keys every script gets, in this order.
const std::vector<std::string> kKeys{
    "orv42:servers",           // 1: server ID -> registration, as the token file writes it
    "orv42:servers:seen",      // 2: server ID -> last seen "|" expiry (RFC 3339)
    "orv42:servers:token",     // 3: server ID -> the registration's copy of its token {"Token","ExpiresAt"}
    "orv42:tokens",            // 4: server ID -> bootstrap token {"Token","ExpiresAt"}
    "orv42:tokens:claimed",    // 5: server IDs whose token only the operator may read or replace
    "orv42:tokens:loose",      // 6: server IDs with a token and no registration
    "orv42:tokens:owner",      // 7: loose server ID -> the client (quota key) that stored it
    "orv42:tokens:per-client",  // 8: client -> loose tokens it stored
    "orv42:tokens:loose-expiry"  // 9: loose server ID stored without the access token -> expiry (ms)
};

#define ORV42_TOKENS_RELEASE_FN                                                                         \
  "local function release(id)\n"                                                                        \
  "  redis.call('ZREM', KEYS[9], id)\n"                                                                  \
  "  local client = redis.call('HGET', KEYS[7], id)\n"                                                  \
  "  if not client then return end\n"                                                                   \
  "  redis.call('HDEL', KEYS[7], id)\n"                                                                 \
  "  if redis.call('HINCRBY', KEYS[8], client, -1) <= 0 then redis.call('HDEL', KEYS[8], client) end\n" \
  "end\n"

// tokens_register: ARGV id, registration, seen, token record. A new registration with its token,
// replacing the server's earlier ones; nobody has claimed it yet.
const RedisScript kRegister("tokens_register", ORV42_TOKENS_RELEASE_FN R"(
local id = ARGV[1]
redis.call('HSET', KEYS[1], id, ARGV[2])
redis.call('HSET', KEYS[2], id, ARGV[3])
redis.call('HSET', KEYS[3], id, ARGV[4])
redis.call('HSET', KEYS[4], id, ARGV[4])
redis.call('SREM', KEYS[5], id)
redis.call('SREM', KEYS[6], id)
release(id)
return 1
)");

// tokens_read: ARGV id, claim (1: the reader is not the operator). {'ok', record} | {'claimed'} |
// {'notoken'} | {'noserver'}.
const RedisScript kRead("tokens_read", R"(
local id = ARGV[1]
local record = redis.call('HGET', KEYS[4], id)
if not record then
  if redis.call('HEXISTS', KEYS[1], id) == 0 then return {'noserver'} end
  record = redis.call('HGET', KEYS[3], id)
  if not record or cjson.decode(record).Token == '' then return {'notoken'} end
end
if ARGV[2] == '1' and redis.call('SADD', KEYS[5], id) == 0 then return {'claimed'} end
return {'ok', record}
)");

// tokens_store: ARGV id, token record, operator (1/0), client, quota, most loose tokens, the record
// of a loose token stored without the access token (its shorter life), now (ms), that record's
// expiry (ms). 'ok' | 'ok-loose' (the short-lived record was stored) | 'claimed' | 'toomany' | 'quota'.
// A token stored without the access token starts claimed: its setter knows it already.
const RedisScript kStore("tokens_store", ORV42_TOKENS_RELEASE_FN R"(
local id, operator, client = ARGV[1], ARGV[3] == '1', ARGV[4]
if not operator and redis.call('SISMEMBER', KEYS[5], id) == 1 then return 'claimed' end
local registered = redis.call('HEXISTS', KEYS[1], id) == 1
local newLoose = not operator and not registered and redis.call('HEXISTS', KEYS[4], id) == 0
if newLoose then
  if redis.call('SCARD', KEYS[6]) >= tonumber(ARGV[6]) then
    for _, old in ipairs(redis.call('ZRANGEBYSCORE', KEYS[9], '-inf', '(' .. ARGV[8], 'LIMIT', 0, 1000)) do
      if redis.call('HEXISTS', KEYS[1], old) == 0 then
        redis.call('HDEL', KEYS[4], old)
        redis.call('SREM', KEYS[5], old)
        redis.call('SREM', KEYS[6], old)
      end
      release(old)
    end
  end
  if redis.call('SCARD', KEYS[6]) >= tonumber(ARGV[6]) then return 'toomany' end
  if client ~= '' and tonumber(redis.call('HGET', KEYS[8], client) or '0') >= tonumber(ARGV[5]) then return 'quota' end
end
local loose = not operator and not registered
local record = ARGV[2]
if loose then record = ARGV[7] end
redis.call('HSET', KEYS[4], id, record)
if registered then
  redis.call('HSET', KEYS[3], id, record)
else
  redis.call('SADD', KEYS[6], id)
end
if operator then release(id) end
if newLoose and client ~= '' then
  redis.call('HSET', KEYS[7], id, client)
  redis.call('HINCRBY', KEYS[8], client, 1)
end
if loose then redis.call('ZADD', KEYS[9], ARGV[9], id) end
if operator then
  redis.call('SREM', KEYS[5], id)
else
  redis.call('SADD', KEYS[5], id)
end
if loose then return 'ok-loose' end
return 'ok'
)");

// tokens_bootstrap: ARGV id, token record as read, seen. Claims the token and moves the times while
// the token is still the one checked; 'ok' with the registration, 'changed' (read again), 'noserver'.
const RedisScript kBootstrap("tokens_bootstrap", R"(
local id = ARGV[1]
if redis.call('HGET', KEYS[4], id) ~= ARGV[2] then return {'changed'} end
local registration = redis.call('HGET', KEYS[1], id)
if not registration then return {'noserver'} end
redis.call('HSET', KEYS[2], id, ARGV[3])
redis.call('SADD', KEYS[5], id)
return {'ok', registration, redis.call('HGET', KEYS[3], id) or ''}
)");

// tokens_expire: ARGV id, token record as read. Forgets an expired token while it is still that one.
const RedisScript kExpire("tokens_expire", ORV42_TOKENS_RELEASE_FN R"(
local id = ARGV[1]
if redis.call('HGET', KEYS[4], id) ~= ARGV[2] then return 0 end
redis.call('HDEL', KEYS[4], id)
redis.call('SREM', KEYS[6], id)
release(id)
return 1
)");

// tokens_heartbeat: ARGV id, seen. 1 when the server is registered.
const RedisScript kHeartbeat("tokens_heartbeat", R"(
if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 0 then return 0 end
redis.call('HSET', KEYS[2], ARGV[1], ARGV[2])
return 1
)");

// tokens_remove: ARGV id. 1 when the server had a registration or a token.
const RedisScript kRemove("tokens_remove", ORV42_TOKENS_RELEASE_FN R"(
local id = ARGV[1]
local had = redis.call('HDEL', KEYS[1], id) + redis.call('HDEL', KEYS[4], id)
redis.call('HDEL', KEYS[2], id)
redis.call('HDEL', KEYS[3], id)
redis.call('SREM', KEYS[5], id)
redis.call('SREM', KEYS[6], id)
release(id)
if had > 0 then return 1 end
return 0
)");

std::string seenOf(WallTime lastSeen, WallTime expiresAt) {
  return support::FormatRFC3339Nano(lastSeen) + "|" + support::FormatRFC3339Nano(expiresAt);
}

support::Status applySeen(ServerRegistration& r, std::string_view seen) {
  if (seen.empty()) return {};
  const std::size_t bar = seen.find('|');
  std::optional<WallTime> last = support::ParseRFC3339(seen.substr(0, bar));
  std::optional<WallTime> expires =
      bar == std::string_view::npos ? std::nullopt : support::ParseRFC3339(seen.substr(bar + 1));
  if (!last || !expires) return support::Fail("times of server " + r.ServerID + " are damaged in the store");
  r.LastSeen = *last;
  r.ExpiresAt = *expires;
  return {};
}

support::Result<BootstrapTokenInfo> tokenFrom(const std::string& id, const std::string& json) {
  std::string text = R"({"bootstrap_tokens":{)";
  support::AppendJSONString(text, id);
  text += ":" + json + "}}";
  TRY_ASSIGN(TokenDatabase db, DecodeTokenDatabase(text));
  auto it = db.BootstrapTokens.find(id);
  if (it == db.BootstrapTokens.end()) return support::Fail("token of server " + id + " is empty in the store");
  return it->second;
}

// A registration as the store holds it, with its times and its token copy.
support::Result<ServerRegistration> registrationFrom(const std::string& id, const std::string& json,
                                                     std::string_view seen, const std::string& tokenCopy) {
  std::string text = R"({"servers":{)";
  support::AppendJSONString(text, id);
  text += ":" + json + "}}";
  support::Result<TokenDatabase> db = DecodeTokenDatabase(text);
  crypto::WipeString(text);
  if (!db) return std::unexpected(std::move(db).error());
  auto it = db->Servers.find(id);
  if (it == db->Servers.end()) return support::Fail("registration of server " + id + " is empty in the store");
  ServerRegistration r = std::move(it->second);
  TRY(applySeen(r, seen));
  if (!tokenCopy.empty()) {
    TRY_ASSIGN(BootstrapTokenInfo copy, tokenFrom(id, tokenCopy));
    r.BootstrapToken = copy.Token;
    r.TokenExpiresAt = copy.ExpiresAt;
  }
  return r;
}

// A hash of the store as a map.
support::Result<std::map<std::string, std::string>> hashOf(store::RedisPool& pool, const std::string& key) {
  TRY_ASSIGN(RedisReply r, pool.Command({"HGETALL", key}));
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2)
    out[r.elements[i].text] = std::move(r.elements[i + 1].text);
  return out;
}

}  // namespace

RedisTokens::RedisTokens(store::RedisPool& pool, std::function<WallTime()> now) : m_pool(pool), m_now(std::move(now)) {}

support::Status RedisTokens::Register(ServerRegistration registration) {
  const std::string record = BootstrapTokenInfo{registration.BootstrapToken, registration.TokenExpiresAt}.ToJSON();
  std::vector<std::string> args{registration.ServerID, registration.ToJSON(),
                                seenOf(registration.LastSeen, registration.ExpiresAt), record};
  support::Result<RedisReply> r = m_pool.Run(kRegister, kKeys, args);
  crypto::WipeString(args[1]);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

support::Result<TokenStore::TokenReply> RedisTokens::ReadToken(const std::string& serverID, bool claim) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kRead, kKeys, {serverID, claim ? "1" : "0"}));
  const std::string status = r.elements.empty() ? std::string() : r.elements[0].text;
  if (status == "noserver") return TokenStore::TokenReply{TokenStore::Read::NoServer, {}, {}};
  if (status == "notoken") return TokenStore::TokenReply{TokenStore::Read::NoToken, {}, {}};
  if (status == "claimed") return TokenStore::TokenReply{TokenStore::Read::Claimed, {}, {}};
  if (status != "ok" || r.elements.size() < 2) return support::Fail("tokens_read gave no answer");
  TRY_ASSIGN(BootstrapTokenInfo info, tokenFrom(serverID, r.elements[1].text));
  return TokenStore::TokenReply{TokenStore::Read::Ok, info.Token, info.ExpiresAt};
}

support::Result<TokenStore::Store> RedisTokens::StoreToken(const std::string& serverID, const std::string& token,
                                                           const TokenStore::Storer& storer, WallTime* expiresAt) {
  const WallTime now = Now();
  const WallTime expiry = now.Plus(kBootstrapTokenLifetime);
  const WallTime looseExpiry = now.Plus(kLooseTokenLifetime);
  const auto unixMs = [](WallTime t) { return std::to_string(t.seconds * 1000 + t.nanos / 1000000); };
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(kStore, kKeys,
                        {serverID, BootstrapTokenInfo{token, expiry}.ToJSON(), storer.operatorCall ? "1" : "0",
                         storer.client, std::to_string(storer.clientQuota),
                         std::to_string(TokenStore::kMaxUnregisteredTokens),
                         BootstrapTokenInfo{token, looseExpiry}.ToJSON(), unixMs(now), unixMs(looseExpiry)}));
  if (r.text == "claimed") return TokenStore::Store::Claimed;
  if (r.text == "toomany") return TokenStore::Store::TooManyUnregistered;
  if (r.text == "quota") return TokenStore::Store::ClientQuota;
  if (r.text != "ok" && r.text != "ok-loose") return support::Fail("tokens_store gave no answer");
  if (expiresAt) *expiresAt = r.text == "ok-loose" ? looseExpiry : expiry;
  return TokenStore::Store::Ok;
}

support::Result<TokenStore::Boot> RedisTokens::Bootstrap(const std::string& serverID, const std::string& token,
                                                         ServerRegistration* out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    TRY_ASSIGN(RedisReply held, m_pool.Command({"HGET", kKeys[3], serverID}));
    if (held.IsNil()) return TokenStore::Boot::NoToken;
    TRY_ASSIGN(BootstrapTokenInfo info, tokenFrom(serverID, held.text));
    if (!crypto::ConstantTimeEquals(info.Token, token)) return TokenStore::Boot::Mismatch;
    const WallTime now = Now();
    if (now > info.ExpiresAt) {
      TRY(m_pool.Run(kExpire, kKeys, {serverID, held.text}));
      return TokenStore::Boot::Expired;
    }
    TRY_ASSIGN(RedisReply r,
               m_pool.Run(kBootstrap, kKeys, {serverID, held.text, seenOf(now, now.Plus(kRegistrationLifetime))}));
    const std::string status = r.elements.empty() ? std::string() : r.elements[0].text;
    if (status == "changed") continue;  // replaced meanwhile: checked again against the new one
    if (status == "noserver") return TokenStore::Boot::NoServer;
    if (status != "ok" || r.elements.size() < 3) return support::Fail("tokens_bootstrap gave no answer");
    if (out) {
      TRY_ASSIGN(*out, registrationFrom(serverID, r.elements[1].text, seenOf(now, now.Plus(kRegistrationLifetime)),
                                        r.elements[2].text));
    }
    crypto::WipeString(r.elements[1].text);
    return TokenStore::Boot::Ok;
  }
  return support::Fail("the bootstrap token of server " + serverID + " keeps changing",
                       support::ErrorKind::Unavailable);
}

support::Result<bool> RedisTokens::Heartbeat(const std::string& serverID, WallTime* expiresAt) {
  const WallTime now = Now();
  const WallTime expiry = now.Plus(kRegistrationLifetime);
  TRY_ASSIGN(RedisReply r, m_pool.Run(kHeartbeat, kKeys, {serverID, seenOf(now, expiry)}));
  if (r.integer != 1) return false;
  if (expiresAt) *expiresAt = expiry;
  return true;
}

support::Result<TokenDatabase> RedisTokens::Export() const {
  TokenDatabase db;
  TRY_ASSIGN(auto servers, hashOf(m_pool, kKeys[0]));
  TRY_ASSIGN(auto seen, hashOf(m_pool, kKeys[1]));
  TRY_ASSIGN(auto copies, hashOf(m_pool, kKeys[2]));
  TRY_ASSIGN(auto tokens, hashOf(m_pool, kKeys[3]));
  for (auto& [id, json] : servers) {
    support::Result<ServerRegistration> r = registrationFrom(id, json, seen[id], copies[id]);
    crypto::WipeString(json);
    if (!r) return std::unexpected(std::move(r).error());
    db.Servers.emplace(id, std::move(*r));
  }
  for (const auto& [id, json] : tokens) {
    TRY_ASSIGN(BootstrapTokenInfo info, tokenFrom(id, json));
    db.BootstrapTokens.emplace(id, std::move(info));
  }
  return db;
}

support::Result<std::vector<ServerRegistration>> RedisTokens::List() const {
  TRY_ASSIGN(TokenDatabase db, Export());
  std::vector<ServerRegistration> out;
  out.reserve(db.Servers.size());
  for (auto& [id, r] : db.Servers) out.push_back(std::move(r));
  return out;
}

support::Result<TokenStore::Removal> RedisTokens::Remove(const std::string& serverID) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kRemove, kKeys, {serverID}));
  return r.integer == 1 ? TokenStore::Removal::Ok : TokenStore::Removal::NoServer;
}

}  // namespace orv42::web
