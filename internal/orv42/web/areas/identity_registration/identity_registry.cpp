// Registered identities in this process and in the shared store.
#include "internal/orv42/web/areas/identity_registration/identity_registry.h"

#include "internal/orv42/core/identity_store.h"
#include "internal/orv42/store/key_schema.h"
#include "orv42_web_lua/identity_put.h"
#include "orv42_web_lua/identity_revoke.h"
#include "orv42_web_lua/identity_revoke_server.h"

namespace orv42::web {

namespace {

using store::RedisReply;
namespace keys = store::keys;

// The keys of every script here (identity_*.lua beside this file).
template <class Keys>
Keys registryKeys() {
  // Each script type brings its own Keys type. The designated initializers compile only where that
  // type has both fields, in this order.
  return Keys{.by_fingerprint = std::string(keys::kIdentities), .by_server = std::string(keys::kIdentitiesByServer)};
}

// A reply that is not a string, such as the nil HGET gives for an absent field, becomes a null
// pointer inside a successful result, so callers must test both the result and the pointer. A
// stored record that does not decode is an error, not an absence.
support::Result<IdentityPtr> identityFrom(const RedisReply& r) {
  if (r.type != RedisReply::Type::String) return IdentityPtr();
  core::Identity identity;
  TRY(core::DecodeIdentity(r.text, identity));
  return std::make_shared<const core::Identity>(std::move(identity));
}

}  // namespace

// Both maps share one immutable record, which lets the revocations tell by comparing pointers
// whether the two entries still come from the same registration.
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
  // The shared pointer is copied under the lock, so a caller can go on reading the record after a
  // revocation has dropped it from the maps.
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
  // Taken before the erase, which invalidates the iterator; the comparison below and the caller
  // both need the record.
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
  // The server ID has gone by now even when null is returned. Example: fingerprint F is registered
  // as S1 and then as S2. Revoking S1 drops S1, finds S2's record under F, leaves it there and
  // returns null.
  if (it == m_byFingerprint.end() || it->second != removed) return IdentityPtr();
  m_byFingerprint.erase(it);
  return removed;
}

support::Status RedisIdentityRegistry::Put(const core::Identity& identity) {
  // Only a server's ID is passed on, matching the in-process Put, which indexes no other type by
  // ID.
  TRY(m_pool.RunDurable(lua::IdentityPut{.keys = registryKeys<lua::IdentityPut::Keys>(),
                                  .args = {.hash = core::GetIdentityFingerprintHash(identity.Fingerprint),
                                           .identity = identity.ToJSON(),
                                           .server_id = identity.Type == "server" ? identity.ServerID : std::string()}}));
  return {};
}

support::Result<IdentityPtr> RedisIdentityRegistry::ByFingerprint(const std::string& fingerprint) const {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HGET", std::string(keys::kIdentities), core::GetIdentityFingerprintHash(fingerprint)}));
  return identityFrom(r);
}

support::Result<IdentityPtr> RedisIdentityRegistry::ByServerID(const std::string& serverID) const {
  // Two steps: the server ID gives the fingerprint hash, and the hash gives the record. They are
  // separate commands, so a revocation may fall between them; the second reply is then no string
  // and the answer is null, as for an unknown server.
  TRY_ASSIGN(RedisReply key, m_pool.Command({"HGET", std::string(keys::kIdentitiesByServer), serverID}));
  if (key.type != RedisReply::Type::String) return IdentityPtr();
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HGET", std::string(keys::kIdentities), key.text}));
  return identityFrom(r);
}

support::Result<IdentityPtr> RedisIdentityRegistry::Revoke(const std::string& fingerprint) {
  TRY_ASSIGN(RedisReply r, m_pool.RunDurable(lua::IdentityRevoke{.keys = registryKeys<lua::IdentityRevoke::Keys>(),
                                                          .args = {.hash = core::GetIdentityFingerprintHash(fingerprint)}}));
  // Decoded like a look-up: a string reply is the revoked record, anything else gives null.
  return identityFrom(r);
}

support::Result<IdentityPtr> RedisIdentityRegistry::RevokeServer(const std::string& serverID) {
  TRY_ASSIGN(RedisReply r, m_pool.RunDurable(lua::IdentityRevokeServer{.keys = registryKeys<lua::IdentityRevokeServer::Keys>(),
                                                                .args = {.server_id = serverID}}));
  return identityFrom(r);
}

}  // namespace orv42::web
