// Registered identities in this process and in the shared store.
#include "internal/orv42/web/areas/identity_registration/identity_registry.h"

#include "internal/orv42/core/identity_store.h"

namespace orv42::web {

namespace {

using store::RedisReply;
using store::RedisScript;

constexpr std::string_view kByFingerprint = "orv42:identities";
constexpr std::string_view kByServerID = "orv42:identities:servers";

// identity_put: KEYS by fingerprint, by server ID; ARGV fingerprint hash, identity, server ID (or '').
// A server ID names one record; the record it named before under another fingerprint keeps its own
// fingerprint entry, as in a process's registry.
const RedisScript kPut("identity_put", R"(
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
if ARGV[3] ~= '' then redis.call('HSET', KEYS[2], ARGV[3], ARGV[1]) end
return 1
)");

// identity_revoke: KEYS by fingerprint, by server ID; ARGV fingerprint hash. The identity forgotten,
// or nil; its server ID goes with it while it still names this record.
const RedisScript kRevoke("identity_revoke", R"(
local record = redis.call('HGET', KEYS[1], ARGV[1])
if not record then return false end
redis.call('HDEL', KEYS[1], ARGV[1])
local id = cjson.decode(record).server_id
if id and redis.call('HGET', KEYS[2], id) == ARGV[1] then redis.call('HDEL', KEYS[2], id) end
return record
)");

// identity_revoke_server: KEYS by fingerprint, by server ID; ARGV server ID. The ID goes, and with it
// the record its fingerprint names while that is still this server's (a later registration under the
// same fingerprint for another ID stays); the record forgotten, or nil.
const RedisScript kRevokeServer("identity_revoke_server", R"(
local hash = redis.call('HGET', KEYS[2], ARGV[1])
if not hash then return false end
redis.call('HDEL', KEYS[2], ARGV[1])
local record = redis.call('HGET', KEYS[1], hash)
if not record or cjson.decode(record).server_id ~= ARGV[1] then return false end
redis.call('HDEL', KEYS[1], hash)
return record
)");

support::Result<IdentityPtr> identityFrom(const RedisReply& r) {
  if (r.type != RedisReply::Type::String) return IdentityPtr();
  core::Identity identity;
  TRY(core::DecodeIdentity(r.text, identity));
  return std::make_shared<const core::Identity>(std::move(identity));
}

}  // namespace

support::Status IdentityRegistry::Put(const core::Identity& identity) {
  auto stored = std::make_shared<const core::Identity>(identity);
  std::lock_guard lock(m_lock);
  m_byFingerprint[core::GetIdentityFingerprintHash(identity.Fingerprint)] = stored;
  if (identity.Type == "server") m_byServerID[identity.ServerID] = stored;
  return {};
}

support::Result<IdentityPtr> IdentityRegistry::ByFingerprint(const std::string& fingerprint) const {
  const std::string key = core::GetIdentityFingerprintHash(fingerprint);
  std::lock_guard lock(m_lock);
  auto it = m_byFingerprint.find(key);
  return it == m_byFingerprint.end() ? IdentityPtr() : it->second;
}

support::Result<IdentityPtr> IdentityRegistry::ByServerID(const std::string& serverID) const {
  std::lock_guard lock(m_lock);
  auto it = m_byServerID.find(serverID);
  return it == m_byServerID.end() ? IdentityPtr() : it->second;
}

support::Result<IdentityPtr> IdentityRegistry::Revoke(const std::string& fingerprint) {
  const std::string key = core::GetIdentityFingerprintHash(fingerprint);
  std::lock_guard lock(m_lock);
  auto it = m_byFingerprint.find(key);
  if (it == m_byFingerprint.end()) return IdentityPtr();
  IdentityPtr removed = it->second;
  m_byFingerprint.erase(it);
  // The server ID goes with the record only while it still names it (not a later registration's).
  if (auto id = m_byServerID.find(removed->ServerID); removed->Type == "server" && id != m_byServerID.end() &&
                                                      id->second == removed) {
    m_byServerID.erase(id);
  }
  return removed;
}

support::Result<IdentityPtr> IdentityRegistry::RevokeServer(const std::string& serverID) {
  std::lock_guard lock(m_lock);
  auto id = m_byServerID.find(serverID);
  if (id == m_byServerID.end()) return IdentityPtr();
  IdentityPtr removed = id->second;
  m_byServerID.erase(id);
  // The record goes with the ID only while its fingerprint still names it (not a later registration's).
  auto it = m_byFingerprint.find(core::GetIdentityFingerprintHash(removed->Fingerprint));
  if (it == m_byFingerprint.end() || it->second != removed) return IdentityPtr();
  m_byFingerprint.erase(it);
  return removed;
}

support::Status RedisIdentityRegistry::Put(const core::Identity& identity) {
  TRY(m_pool.Run(kPut, {std::string(kByFingerprint), std::string(kByServerID)},
                 {core::GetIdentityFingerprintHash(identity.Fingerprint), identity.ToJSON(),
                  identity.Type == "server" ? identity.ServerID : std::string()}));
  return {};
}

support::Result<IdentityPtr> RedisIdentityRegistry::ByFingerprint(const std::string& fingerprint) const {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HGET", std::string(kByFingerprint), core::GetIdentityFingerprintHash(fingerprint)}));
  return identityFrom(r);
}

support::Result<IdentityPtr> RedisIdentityRegistry::ByServerID(const std::string& serverID) const {
  TRY_ASSIGN(RedisReply key, m_pool.Command({"HGET", std::string(kByServerID), serverID}));
  if (key.type != RedisReply::Type::String) return IdentityPtr();
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HGET", std::string(kByFingerprint), key.text}));
  return identityFrom(r);
}

support::Result<IdentityPtr> RedisIdentityRegistry::Revoke(const std::string& fingerprint) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kRevoke, {std::string(kByFingerprint), std::string(kByServerID)},
                                      {core::GetIdentityFingerprintHash(fingerprint)}));
  return identityFrom(r);
}

support::Result<IdentityPtr> RedisIdentityRegistry::RevokeServer(const std::string& serverID) {
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(kRevokeServer, {std::string(kByFingerprint), std::string(kByServerID)}, {serverID}));
  return identityFrom(r);
}

}  // namespace orv42::web
