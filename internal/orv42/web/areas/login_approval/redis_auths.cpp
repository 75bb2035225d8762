// Pending logins in the shared store: the callers of the scripts (auth_*.lua beside this file).
#include "internal/orv42/web/areas/login_approval/redis_auths.h"

#include <algorithm>

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/store/key_schema.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "orv42_web_lua/auth_begin_callback.h"
#include "orv42_web_lua/auth_fail.h"
#include "orv42_web_lua/auth_mark.h"
#include "orv42_web_lua/auth_offer.h"
#include "orv42_web_lua/auth_remove.h"
#include "orv42_web_lua/auth_remove_expired.h"
#include "orv42_web_lua/auth_start.h"
#include "orv42_web_lua/auth_take.h"

namespace orv42::web {

namespace {

using store::RedisReply;
namespace keys = store::keys;

// An outcome as the store keeps it: every field of the outcome, so that a poll on any replica gets
// what the in-process store would hand over. It holds the pepper: callers wipe it when done.
std::string outcomeJSON(const AuthResult& result) {
  // The field names here and in outcomeFrom form one record format: a name changed on one side
  // only no longer survives the trip through the store. Replicas read each other's records, so
  // this holds between the replicas of a cluster too.
  return support::JSONObjectWriter()
      .Bool("success", result.Success)
      .String("username", result.Username)
      .Bool("verified", result.Verified)
      .Bytes("pepper", result.Pepper)
      .Strings("knock_words", result.KnockWords)
      .String("server_fingerprint", result.ServerFingerprint)
      .String("reason", result.Reason)
      .String("approval_key", result.ApprovalKey)
      .String("approval_signature", result.ApprovalSignature)
      .String("approval_message", result.ApprovalMessage)
      .Finish();
}

// Records written before they held every field (success, username and verified only) still read;
// the fields they lack stay empty.
support::Result<AuthResult> outcomeFrom(std::string_view json) {
  AuthResult result;
  // Each entry ties a JSON name to the field it fills. When decoding fails, TRY returns the error
  // and the partly filled result is dropped, so a caller gets a decoded outcome or an error.
  TRY(support::DecodeJSONObject(json, {{"success", &result.Success},
                                       {"username", &result.Username},
                                       {"verified", &result.Verified},
                                       {"pepper", &result.Pepper},
                                       {"knock_words", &result.KnockWords},
                                       {"server_fingerprint", &result.ServerFingerprint},
                                       {"reason", &result.Reason},
                                       {"approval_key", &result.ApprovalKey},
                                       {"approval_signature", &result.ApprovalSignature},
                                       {"approval_message", &result.ApprovalMessage}}));
  return result;
}

// The keys of a script that may remove the login: its hash, the index, and the prefix of the
// clients' indexes (the client is read from the login's hash).
template <class Keys>
Keys removalKeys(const std::string& code) {
  // Each script has its own Keys type; the template fits those that have these three members.
  // Remove, RemoveIfExpired, TakeResult and CountFailedApproval build their keys here, so they
  // name the same login and indexes.
  Keys k;
  k.login = keys::Auth(code);
  k.index = std::string(keys::kAuths);
  k.client_prefix = std::string(keys::kAuthsClientPrefix);
  return k;
}

}  // namespace

// An empty nowMs falls back to the wall clock, so now() can call m_nowMs without a check. The pool
// is held by reference and must outlive this object.
RedisAuths::RedisAuths(store::RedisPool& pool, Clock::Duration lifetime, std::size_t capacity,
                       std::function<std::int64_t()> nowMs)
    : m_pool(pool), m_lifetime(lifetime), m_capacity(capacity), m_nowMs(nowMs ? std::move(nowMs) : store::WallClockMilliseconds) {}

std::string RedisAuths::key(const std::string& code) const { return keys::Auth(code); }

support::Result<AuthStore::Started> RedisAuths::Start(const NewLogin& login) {
  // The clock is read once, so the deadline lies exactly one lifetime after the start: with t =
  // 1000000 and a lifetime of 300 seconds it is 1300000.
  const std::int64_t t = now();
  const std::int64_t deadline = t + store::Milliseconds(m_lifetime);
  lua::AuthStart call;
  call.keys = {.login = key(login.code),
               .index = std::string(keys::kAuths),
               .client_logins = keys::AuthsOfClient(login.client),
               .client_prefix = std::string(keys::kAuthsClientPrefix)};
  // Numbers travel to the script as decimal text. key_life is a duration, not a point in time, and
  // is longer than the lifetime by kCleanupGrace: while the hash outlasts its deadline, Load can
  // still report the login as expired instead of unknown.
  call.args = {.code = login.code,
               .user = login.username,
               .addr = login.serverAddr,
               .sid = login.serverID,
               .callback = login.callbackURL,
               .client = login.client,
               .quota = std::to_string(login.clientQuota),
               .capacity = std::to_string(m_capacity),
               .now = std::to_string(t),
               .deadline = std::to_string(deadline),
               .key_life = std::to_string(store::Milliseconds(m_lifetime) + store::Milliseconds(keys::kCleanupGrace)),
               .by_operator = login.caller == Caller::Operator ? "1" : "0"};
  TRY_ASSIGN(RedisReply r, m_pool.Run(call));
  // The script's answer picks the refusal: 2 for the client's quota, 1 for a full store. Any other
  // number counts as started.
  if (r.integer == 2) return Started::ClientQuota;
  if (r.integer == 1) return Started::Full;
  return Started::Ok;
}

support::Result<std::optional<PendingLogin>> RedisAuths::Load(const std::string& code) {
  // The order of the fields fixes the indexes used below; a new field belongs at the end, and the
  // size check must grow with it.
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HMGET", key(code), "user", "addr", "sid", "cb", "exp", "ver", "fail"}));
  // HMGET answers a missing key with a nil for each field, so a nil user means there is no such
  // login. That is an empty optional, not an error.
  if (r.elements.size() != 7 || r.elements[0].IsNil()) return std::optional<PendingLogin>();
  const std::int64_t left = r.elements[4].Number() - now();
  // With 1500 milliseconds left, SecondsLeft is 1 and MillisecondsLeft 1500. Exactly at the
  // deadline both are 0 and the login is not yet expired; one millisecond later it is. The failure
  // count is clamped before it is narrowed to int, so subtracting it from kMaxFailedApprovals
  // never goes below zero.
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
  lua::AuthRemove call{.keys = removalKeys<lua::AuthRemove::Keys>(code), .args = {.code = code}};
  TRY_ASSIGN(RedisReply r, m_pool.Run(call));
  return r.integer == 1;
}

support::Result<std::optional<std::string>> RedisAuths::RemoveIfExpired(const std::string& code) {
  lua::AuthRemoveExpired call{.keys = removalKeys<lua::AuthRemoveExpired::Keys>(code),
                              .args = {.code = code, .now = std::to_string(now())}};
  TRY_ASSIGN(RedisReply r, m_pool.Run(call));
  // The reply's type decides, not its length: an empty string is still a value, while any other
  // type gives an empty optional.
  if (r.type != RedisReply::Type::String) return std::optional<std::string>();
  return std::optional<std::string>(r.text);
}

support::Result<bool> RedisAuths::BeginCallback(const std::string& code, const AuthResult* ifLost) {
  // Both times come from one reading: t = 1000000 gives a hold until 1015000.
  const std::int64_t t = now();
  lua::AuthBeginCallback call{.keys = {.login = key(code)},
                              .args = {.now = std::to_string(t),
                                       .hold_until = std::to_string(t + store::Milliseconds(kCallbackHold)),
                                       .if_lost = ifLost ? outcomeJSON(*ifLost) : std::string()}};
  // The claim on the callback outlives a failover of the store: the outcome is delivered once.
  support::Result<RedisReply> r = m_pool.RunDurable(call);
  // The serialised outcome holds the pepper, so this copy is wiped before the error check.
  // TRY_ASSIGN would return early on a failed call and skip the wipe.
  crypto::WipeString(call.args.if_lost);
  if (!r) return std::unexpected(std::move(r).error());
  return r->integer == 1;
}

support::Status RedisAuths::EndCallback(const std::string& code) {
  // One HDEL drops both fields together. On a login removed in the meantime it deletes nothing and
  // does not create the hash again.
  TRY(m_pool.Command({"HDEL", key(code), "cbf", "lost"}));
  return {};
}

support::Result<bool> RedisAuths::OfferResult(const std::string& code, const AuthResult& result) {
  lua::AuthOffer call{.keys = {.login = key(code)}, .args = {.outcome = outcomeJSON(result)}};
  support::Result<RedisReply> r = m_pool.RunDurable(call);
  // Wiped before the error check, as in BeginCallback, so a failed call leaves no pepper in the
  // argument.
  crypto::WipeString(call.args.outcome);
  if (!r) return std::unexpected(std::move(r).error());
  return r->integer == 1;
}

support::Result<std::optional<AuthResult>> RedisAuths::TakeResult(const std::string& code) {
  // Taking an outcome may also remove the login, hence the removal keys.
  lua::AuthTake call{.keys = removalKeys<lua::AuthTake::Keys>(code),
                     .args = {.code = code, .now = std::to_string(now())}};
  // Taken once, also across a failover of the store.
  TRY_ASSIGN(RedisReply r, m_pool.RunDurable(call));
  if (r.type != RedisReply::Type::String) return std::optional<AuthResult>();
  // The decoded result is kept with its error so that the raw reply, which holds the pepper, is
  // wiped on both paths.
  support::Result<AuthResult> result = outcomeFrom(r.text);
  crypto::WipeString(r.text);
  if (!result) return std::unexpected(std::move(result).error());
  return std::optional<AuthResult>(std::move(*result));
}

support::Result<FailedApproval> RedisAuths::CountFailedApproval(const std::string& code) {
  lua::AuthFail call{.keys = removalKeys<lua::AuthFail::Keys>(code),
                     .args = {.code = code, .most = std::to_string(kMaxFailedApprovals)}};
  TRY_ASSIGN(RedisReply r, m_pool.Run(call));
  // The sign carries the meaning: a negative answer gives the default FailedApproval, 0 means the
  // login was cancelled, and a positive one is the number of tries left, so 2 becomes TriesLeft 2.
  if (r.integer < 0) return FailedApproval{};
  if (r.integer == 0) return FailedApproval{.Cancelled = true};
  return FailedApproval{.TriesLeft = static_cast<int>(r.integer)};
}

support::Status RedisAuths::MarkVerified(const std::string& code) {
  // Load counts the login as verified only when this field reads exactly "1".
  TRY(m_pool.Run(lua::AuthMark{.keys = {.login = key(code)}, .args = {.field = "ver", .value = "1"}}));
  return {};
}

support::Result<bool> RedisAuths::FirstUseOfRequestId(const std::string& id, std::chrono::seconds window) {
  // SET NX: one replica wins the id for the whole cluster; the key goes by itself after the window.
  TRY_ASSIGN(RedisReply r, m_pool.Command({"SET", store::keys::SignedRequestId(id), "1", "NX", "EX",
                                           std::to_string(window.count())}));
  // This test must come before the nil test: an error reply is not nil and would otherwise pass as
  // a first use.
  if (r.IsError()) return support::Fail("remembering a signed request: " + r.text);
  // SET with NX answers nil when the key exists. With a window of 60 seconds, an id seen again
  // after 10 gives false; after the key has expired it counts as new.
  return !r.IsNil();
}

}  // namespace orv42::web
