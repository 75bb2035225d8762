// The token database in the shared store, for several replicas behind one address: registered
// servers and bootstrap tokens with the token file's rules (claims, the caps on tokens strangers
// store, 365-day tokens, 24-hour registrations), every change one named script, so that a token is
// claimed once however many replicas are asked at the same moment. A registration is kept as the
// token file writes it; the times and the token copy that change after it are kept beside it and
// win when it is read. Export gives the token file's form, for backups (`orv42 --export-tokens`).
#pragma once

#include <functional>
#include <vector>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "internal/orv42/web/stores/token_records.h"

namespace orv42::web {

class RedisTokens final : public TokenRecords {
 public:
  explicit RedisTokens(
      store::RedisPool& pool, std::function<WallTime()> now = [] { return WallTime::Now(); });

  WallTime Now() const override { return m_now(); }
  support::Status Register(ServerRegistration registration) override;
  support::Result<TokenRecords::TokenReply> ReadToken(const std::string& serverID, bool claim) override;
  support::Result<TokenRecords::Store> StoreToken(const std::string& serverID, const std::string& token,
                                                const TokenRecords::Storer& storer, WallTime* expiresAt) override;
  support::Result<TokenRecords::Boot> Bootstrap(const std::string& serverID, const std::string& token,
                                              ServerRegistration* out) override;
  support::Result<bool> Heartbeat(const std::string& serverID, WallTime* expiresAt) override;
  support::Result<std::vector<ServerRegistration>> List() const override;
  support::Result<std::optional<ServerPublicKey>> SigningKeyOf(const std::string& serverID) const override;
  support::Result<TokenRecords::Removal> Remove(const std::string& serverID) override;
  // Everything, as the token file holds it.
  support::Result<TokenDatabase> Export() const;

 private:
  store::RedisPool& m_pool;
  const std::function<WallTime()> m_now;
};

}  // namespace orv42::web
