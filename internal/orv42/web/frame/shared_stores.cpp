// The one factory of the areas' stores: this process's own forms or the shared store's.
#include "internal/orv42/web/frame/shared_stores.h"

#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"
#include "internal/orv42/web/areas/approval_keys/redis_approval_keys.h"
#include "internal/orv42/web/areas/generation/redis_sessions.h"
#include "internal/orv42/web/areas/generation/session_store.h"
#include "internal/orv42/web/areas/identity_files/redis_identity_documents.h"
#include "internal/orv42/web/areas/identity_registration/identity_registry.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/areas/login_approval/redis_auths.h"
#include "internal/orv42/web/areas/server_setup/redis_setups.h"
#include "internal/orv42/web/areas/server_setup/redis_tokens.h"
#include "internal/orv42/web/areas/server_setup/setup_store.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "internal/orv42/web/frame/server.h"

namespace orv42::web {

// Whatever form was built; the other form's members stay empty.
struct Stores::Owned {
  // The members from here to ownRegistry are filled only when no shared store is configured.
  std::unique_ptr<BaseMnemonicSessions> ownSessions;
  std::unique_ptr<PendingAuths> ownAuths;
  std::unique_ptr<LocalSetups> ownSetups;
  // An adapter over a token store that lives elsewhere: destroying it here does not destroy that
  // store.
  std::unique_ptr<TokenFileRecords> tokenFile;
  std::unique_ptr<IdentityRegistry> ownRegistry;

  // Filled only with a shared store; Listen tests sharedSetups to tell which form was built.
  std::unique_ptr<RedisSessions> sharedSessions;
  std::unique_ptr<RedisAuths> sharedAuths;
  std::unique_ptr<RedisSetups> sharedSetups;
  std::unique_ptr<RedisTokens> sharedTokens;
  std::unique_ptr<RedisIdentityRegistry> sharedRegistry;
  std::unique_ptr<RedisApprovalKeys> sharedApprovalKeys;
};

Stores::Stores() : m_owned(std::make_unique<Owned>()) {}

// Defined here, where Owned is a complete type, since destroying it destroys every store it holds.
Stores::~Stores() = default;

// Builds exactly one form, chosen by options.store, and publishes it through the same m_ pointers,
// so the areas need not know which one they use. Those pointers do not own: the stores behind them
// live in Owned or, for some, outside this object, so the result must outlive the areas that were
// given references to them.
std::unique_ptr<Stores> Stores::Make(const ServerOptions& options, Clock& clock) {
  std::unique_ptr<Stores> stores(new Stores());
  Owned& owned = *stores->m_owned;
  // In this form options.tokens and options.approvalKeys are not consulted: tokens and approval
  // keys come from the pool as well.
  if (options.store != nullptr) {
    store::RedisPool& pool = *options.store;
    stores->m_shared = true;
    owned.sharedSessions = std::make_unique<RedisSessions>(pool, options.sessionLifetime);
    owned.sharedAuths = std::make_unique<RedisAuths>(pool, options.authLifetime);
    owned.sharedSetups = std::make_unique<RedisSetups>(pool, clock, options.setupLifetime);
    owned.sharedTokens = std::make_unique<RedisTokens>(pool);
    owned.sharedRegistry = std::make_unique<RedisIdentityRegistry>(pool);
    owned.sharedApprovalKeys = std::make_unique<RedisApprovalKeys>(pool);
    stores->m_sessions = owned.sharedSessions.get();
    stores->m_auths = owned.sharedAuths.get();
    stores->m_setups = owned.sharedSetups.get();
    stores->m_tokens = owned.sharedTokens.get();
    stores->m_registry = owned.sharedRegistry.get();
    stores->m_approvalKeys = owned.sharedApprovalKeys.get();
    // Held by shared pointer in Stores itself rather than in Owned; the own form below leaves
    // m_documents unassigned.
    stores->m_documents = std::make_shared<RedisIdentityDocuments>(pool);
    return stores;
  }
  owned.ownSessions = std::make_unique<BaseMnemonicSessions>(clock, options.sessionLifetime);
  owned.ownAuths = std::make_unique<PendingAuths>(clock, options.authLifetime);
  owned.ownSetups = std::make_unique<LocalSetups>(clock, options.setupLifetime);
  owned.tokenFile = std::make_unique<TokenFileRecords>(options.tokens ? *options.tokens : GlobalTokenStore());
  owned.ownRegistry = std::make_unique<IdentityRegistry>();
  // One object under two pointers: the first serves the areas in either form, the second is set
  // only in this form.
  stores->m_sessions = stores->m_ownSessions = owned.ownSessions.get();
  stores->m_auths = stores->m_ownAuths = owned.ownAuths.get();
  stores->m_setups = stores->m_ownSetups = owned.ownSetups.get();
  stores->m_tokens = owned.tokenFile.get();
  stores->m_registry = owned.ownRegistry.get();
  // Borrowed in both cases, from the caller or the process, which is why Owned has no member for
  // it.
  stores->m_approvalKeys = options.approvalKeys ? options.approvalKeys : &GlobalApprovalKeyStore();
  return stores;
}

std::string Stores::lastSaveError() const { return m_tokens->lastSaveError(); }

support::Status OpenDataFiles(bool webService) {
  // The lock comes before the loads, so the web service reads the files only once it holds the
  // directory.
  if (webService) TRY(LockDataDirectory());
  GlobalTokenStore().loadTokens(webService);
  // The approval keys matter only to the web service, which owns their file.
  if (webService) GlobalApprovalKeyStore().Load();
  return {};
}

// Acts on the process-wide store, not on one passed in ServerOptions::tokens.
support::Status FlushTokenFile() { return GlobalTokenStore().Flush(); }

support::Result<std::string> ExportTokenDatabase(store::RedisPool* pool) {
  // A null pool selects the token file; either source yields the same database type, so the JSON
  // is written one way.
  support::Result<TokenDatabase> db = pool != nullptr ? RedisTokens(*pool).Export() : ReadTokenFile();
  if (!db) return std::unexpected(std::move(db).error());
  return db->ToJSON();
}

// Does something only with a shared store; in the own form it succeeds at once, so a caller need
// not check the form first.
support::Status Stores::Listen() {
  if (m_owned->sharedSetups) return m_owned->sharedSetups->Listen(kListenWait);
  return {};
}

}  // namespace orv42::web
