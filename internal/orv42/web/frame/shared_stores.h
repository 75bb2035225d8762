// The areas' stores in the one form the configuration chooses: this process's own (memory, and the
// files under data/orv42) or the store several replicas share. Only the chosen form is built, so no
// timer of an unused form runs and no route can reach the wrong one. This is the only place that
// knows both forms; the areas see the interfaces.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::core {
class IdentityDocuments;
}

namespace orv42::store {
class RedisPool;
}

namespace orv42::web {

struct ServerOptions;
class AuthStore;
class PendingAuths;
class SessionStore;
class BaseMnemonicSessions;
class SetupStore;
class LocalSetups;
class TokenRecords;
class IdentityRegistryStore;
class ApprovalKeyStore;

class Stores {
 public:
  // How long a replica waits for its subscription to the set-ups' news at start.
  static constexpr std::chrono::seconds kListenWait{5};

  // The forms options.store asks for: null, this process's own; set, the shared store.
  static std::unique_ptr<Stores> Make(const ServerOptions& options, Clock& clock);
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  bool shared() const { return m_shared; }
  // Subscribes to the shared set-ups' news (a replica serves only once this succeeded); nothing to do
  // for this process's own stores.
  support::Status Listen();

  SessionStore& sessions() { return *m_sessions; }
  AuthStore& auths() { return *m_auths; }
  SetupStore& setups() { return *m_setups; }
  TokenRecords& tokens() { return *m_tokens; }
  IdentityRegistryStore& registry() { return *m_registry; }
  ApprovalKeyStore& approvalKeys() { return *m_approvalKeys; }
  // Where sealed identities are kept; null: the files under data/identities.
  std::shared_ptr<const core::IdentityDocuments> documents() const { return m_documents; }

  // Why the last save of the token records failed, until one succeeds; empty when they are safe.
  std::string lastSaveError() const;

  // This process's own forms, for what looks inside them (tests); null when the shared store serves.
  BaseMnemonicSessions* ownSessions() { return m_ownSessions; }
  PendingAuths* ownAuths() { return m_ownAuths; }
  LocalSetups* ownSetups() { return m_ownSetups; }

 private:
  struct Owned;
  Stores();

  bool m_shared = false;
  std::unique_ptr<Owned> m_owned;
  SessionStore* m_sessions = nullptr;
  AuthStore* m_auths = nullptr;
  SetupStore* m_setups = nullptr;
  TokenRecords* m_tokens = nullptr;
  IdentityRegistryStore* m_registry = nullptr;
  ApprovalKeyStore* m_approvalKeys = nullptr;
  std::shared_ptr<const core::IdentityDocuments> m_documents;
  BaseMnemonicSessions* m_ownSessions = nullptr;
  PendingAuths* m_ownAuths = nullptr;
  LocalSetups* m_ownSetups = nullptr;
};

// The files under data/orv42 at start: the web service (webService) takes the directory's lock first
// (a second service in this working directory stops with the lock's error, touching nothing) and
// reads the approval keys; every face reads the token file (reporting a missing or damaged file once).
support::Status OpenDataFiles(bool webService);
// Writes what the token file holds in memory only (heartbeat times), as at a stop by signal.
support::Status FlushTokenFile();
// The token database in the token file's form: from the shared store (pool), else from the file.
support::Result<std::string> ExportTokenDatabase(store::RedisPool* pool);

}  // namespace orv42::web
