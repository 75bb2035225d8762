// Registered identities as the areas see them, by the hash of their fingerprint and (servers) by server
// ID. The registration area owns them; the removal of a server forgets its record too. A store that
// cannot be reached answers with an error of ErrorKind::Unavailable. No HTTP types here.
#pragma once

#include <memory>
#include <string>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/support/error.h"

namespace orv42::web {

using IdentityPtr = std::shared_ptr<const core::Identity>;

class IdentityRegistryStore {
 public:
  virtual ~IdentityRegistryStore() = default;
  // Records the identity, replacing one with the same fingerprint (and, for a server, the same ID).
  virtual support::Status Put(const core::Identity& identity) = 0;
  // null when none is registered.
  virtual support::Result<IdentityPtr> ByFingerprint(const std::string& fingerprint) const = 0;
  virtual support::Result<IdentityPtr> ByServerID(const std::string& serverID) const = 0;
  // Forgets the identity with the fingerprint; the one forgotten, or null when there was none.
  virtual support::Result<IdentityPtr> Revoke(const std::string& fingerprint) = 0;
  // Forgets the server ID and the record registered under it (while its fingerprint still names that
  // record, not a later registration's): what the removal of a server does. The record forgotten, or
  // null when there was none.
  virtual support::Result<IdentityPtr> RevokeServer(const std::string& serverID) = 0;
};

}  // namespace orv42::web
