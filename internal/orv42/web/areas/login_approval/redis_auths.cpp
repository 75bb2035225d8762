// Pending logins in the shared store: the scripts and their callers.
#include "internal/orv42/web/areas/login_approval/redis_auths.h"

#include <algorithm>

#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"

namespace orv42::web {

namespace {

using store::RedisReply;
using store::RedisScript;

constexpr std::string_view kPrefix = "orv42:auth:";
constexpr std::string_view kIndex = "orv42:auths";
constexpr std::string_view kClientIndexPrefix = "orv42:auths:client:";

// Shared by the scripts: a login's removal from its hash and both indexes. Returns 1 when it was
// there.
#define ORV42_AUTH_REMOVE_FN                                                     \
  "local function remove(key, code)\n"                                           \
  "  local client = redis.call('HGET', key, 'client')\n"                          \
  "  if not client then return 0 end\n"                                          \
  "  redis.call('DEL', key)\n"                                                   \
  "  redis.call('ZREM', 'orv42:auths', code)\n"                                  \
  "  if client ~= '' then redis.call('ZREM', 'orv42:auths:client:' .. client, code) end\n" \
  "  return 1\n"                                                                 \
  "end\n"

// auth_start: KEYS login, index, client index; ARGV code, user, address, server ID, callback URL,
// client, quota, capacity, now, deadline, key life, operator (1: refused by no cap). 0 stored, 1 full,
// 2 client quota. A login under
// the same code is replaced (and never counts as growth).
const RedisScript kStart("auth_start", ORV42_AUTH_REMOVE_FN R"(
local now = tonumber(ARGV[9])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('EXISTS', KEYS[1]) == 1 then
  remove(KEYS[1], ARGV[1])
else
  if ARGV[6] ~= '' then
    redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
    if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[7]) then return 2 end
  end
  if ARGV[12] ~= '1' and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[8]) then return 1 end
end
redis.call('HSET', KEYS[1], 'user', ARGV[2], 'addr', ARGV[3], 'sid', ARGV[4], 'cb', ARGV[5], 'client', ARGV[6],
           'exp', ARGV[10], 'ver', '0', 'fail', '0')
redis.call('PEXPIRE', KEYS[1], ARGV[11])
redis.call('ZADD', KEYS[2], ARGV[10], ARGV[1])
if ARGV[6] ~= '' then
  redis.call('ZADD', KEYS[3], ARGV[10], ARGV[1])
  redis.call('PEXPIRE', KEYS[3], ARGV[11])
end
return 0
)");

// auth_remove: KEYS login; ARGV code. 1 when this call removed it.
const RedisScript kRemove("auth_remove", ORV42_AUTH_REMOVE_FN "return remove(KEYS[1], ARGV[1])\n");

// auth_remove_expired: KEYS login; ARGV code, now. The user name when this call removed it.
const RedisScript kRemoveExpired("auth_remove_expired", ORV42_AUTH_REMOVE_FN R"(
local fields = redis.call('HMGET', KEYS[1], 'exp', 'user')
if not fields[1] or tonumber(fields[1]) > tonumber(ARGV[2]) then return false end
remove(KEYS[1], ARGV[1])
return fields[2]
)");

// auth_begin_callback: KEYS login; ARGV now, hold until, outcome if lost (or ''). 1 when the caller
// may make the callback.
const RedisScript kBeginCallback("auth_begin_callback", R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local until_ = redis.call('HGET', KEYS[1], 'cbf')
if until_ and tonumber(until_) > tonumber(ARGV[1]) then return 0 end
redis.call('HSET', KEYS[1], 'cbf', ARGV[2], 'lost', ARGV[3])
return 1
)");

// auth_offer: KEYS login; ARGV outcome. 1 when it now waits for the poll.
const RedisScript kOffer("auth_offer", R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if redis.call('HSETNX', KEYS[1], 'res', ARGV[1]) == 0 then return 0 end
return 1
)");

// auth_take: KEYS login; ARGV code, now. The waiting outcome, taken with the login; an outcome left by
// a callback whose replica went away counts once its hold has passed.
const RedisScript kTake("auth_take", ORV42_AUTH_REMOVE_FN R"(
local fields = redis.call('HMGET', KEYS[1], 'res', 'cbf', 'lost')
local outcome = fields[1]
if not outcome and fields[3] and fields[3] ~= '' and tonumber(fields[2]) <= tonumber(ARGV[2]) then
  outcome = fields[3]
end
if not outcome then return false end
remove(KEYS[1], ARGV[1])
return outcome
)");

// auth_fail: KEYS login; ARGV code, the most refusals. The refusals the login still takes; 0 when
// this refusal removed it, -1 when it was gone.
const RedisScript kFail("auth_fail", ORV42_AUTH_REMOVE_FN R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end
local failed = redis.call('HINCRBY', KEYS[1], 'fail', 1)
if failed < tonumber(ARGV[2]) then return tonumber(ARGV[2]) - failed end
remove(KEYS[1], ARGV[1])
return 0
)");

// auth_mark: KEYS login; ARGV field, value. Sets a field of a login that is there.
const RedisScript kMark("auth_mark", R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
)");

std::string outcomeJSON(const AuthResult& result) {
  return support::JSONObjectWriter()
      .Bool("success", result.Success)
      .String("username", result.Username)
      .Bool("verified", result.Verified)
      .Finish();
}

support::Result<AuthResult> outcomeFrom(std::string_view json) {
  AuthResult result;
  TRY(support::DecodeJSONObject(
      json, {{"success", &result.Success}, {"username", &result.Username}, {"verified", &result.Verified}}));
  return result;
}

}  // namespace

RedisAuths::RedisAuths(store::RedisPool& pool, Clock::Duration lifetime, std::size_t capacity,
                       std::function<std::int64_t()> nowMs)
    : m_pool(pool), m_lifetime(lifetime), m_capacity(capacity), m_nowMs(nowMs ? std::move(nowMs) : store::WallClockMilliseconds) {}

std::string RedisAuths::key(const std::string& code) const { return std::string(kPrefix) + code; }

support::Result<AuthStore::Started> RedisAuths::Start(const NewLogin& login) {
  const std::int64_t t = now();
  const std::int64_t deadline = t + store::Milliseconds(m_lifetime);
  TRY_ASSIGN(RedisReply r, m_pool.Run(kStart, {key(login.code), std::string(kIndex), std::string(kClientIndexPrefix) + login.client},
                                      {login.code, login.username, login.serverAddr, login.serverID, login.callbackURL,
                                       login.client, std::to_string(login.clientQuota), std::to_string(m_capacity),
                                       std::to_string(t), std::to_string(deadline),
                                       std::to_string(store::Milliseconds(m_lifetime) + store::Milliseconds(kCleanupGrace)),
                                       login.caller == Caller::Operator ? "1" : "0"}));
  if (r.integer == 2) return Started::ClientQuota;
  if (r.integer == 1) return Started::Full;
  return Started::Ok;
}

support::Result<std::optional<PendingLogin>> RedisAuths::Load(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HMGET", key(code), "user", "addr", "sid", "cb", "exp", "ver", "fail"}));
  if (r.elements.size() != 7 || r.elements[0].IsNil()) return std::optional<PendingLogin>();
  const std::int64_t left = r.elements[4].Number() - now();
  PendingLogin login{.Code = code,
                     .Username = r.elements[0].text,
                     .ServerAddr = r.elements[1].text,
                     .ServerID = r.elements[2].text,
                     .CallbackURL = r.elements[3].text,
                     .SecondsLeft = left > 0 ? left / 1000 : 0,
                     .MillisecondsLeft = left > 0 ? left : 0,
                     .Expired = left < 0,
                     .Verified = r.elements[5].text == "1",
                     .FailedApprovals = static_cast<int>(std::clamp<std::int64_t>(r.elements[6].Number(), 0, kMaxFailedApprovals))};
  return std::optional<PendingLogin>(std::move(login));
}

support::Result<bool> RedisAuths::Remove(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kRemove, {key(code)}, {code}));
  return r.integer == 1;
}

support::Result<std::optional<std::string>> RedisAuths::RemoveIfExpired(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kRemoveExpired, {key(code)}, {code, std::to_string(now())}));
  if (r.type != RedisReply::Type::String) return std::optional<std::string>();
  return std::optional<std::string>(r.text);
}

support::Result<bool> RedisAuths::BeginCallback(const std::string& code, const AuthResult* ifLost) {
  const std::int64_t t = now();
  TRY_ASSIGN(RedisReply r, m_pool.Run(kBeginCallback, {key(code)},
                                      {std::to_string(t), std::to_string(t + store::Milliseconds(kCallbackHold)),
                                       ifLost ? outcomeJSON(*ifLost) : std::string()}));
  return r.integer == 1;
}

support::Status RedisAuths::EndCallback(const std::string& code) {
  TRY(m_pool.Command({"HDEL", key(code), "cbf", "lost"}));
  return {};
}

support::Result<bool> RedisAuths::OfferResult(const std::string& code, const AuthResult& result) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kOffer, {key(code)}, {outcomeJSON(result)}));
  return r.integer == 1;
}

support::Result<std::optional<AuthResult>> RedisAuths::TakeResult(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kTake, {key(code)}, {code, std::to_string(now())}));
  if (r.type != RedisReply::Type::String) return std::optional<AuthResult>();
  TRY_ASSIGN(AuthResult result, outcomeFrom(r.text));
  return std::optional<AuthResult>(std::move(result));
}

support::Result<FailedApproval> RedisAuths::CountFailedApproval(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kFail, {key(code)}, {code, std::to_string(kMaxFailedApprovals)}));
  if (r.integer < 0) return FailedApproval{};
  if (r.integer == 0) return FailedApproval{.Cancelled = true};
  return FailedApproval{.TriesLeft = static_cast<int>(r.integer)};
}

support::Status RedisAuths::MarkVerified(const std::string& code) {
  TRY(m_pool.Run(kMark, {key(code)}, {"ver", "1"}));
  return {};
}

}  // namespace orv42::web
