// Where the token database lives, as the routes see it: this process's token file (TokenFileRecords,
// over TokenStore) or the store several replicas share (RedisTokens). Every call reports a store that
// cannot be reached as an error of kind Unavailable; the outcomes are the token file's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"

namespace orv42::web {

class TokenRecords {
 public:
  virtual ~TokenRecords() = default;

  virtual WallTime Now() const = 0;
  // A new registration with its token (replacing the server's earlier ones), kept before it returns.
  virtual support::Status Register(ServerRegistration registration) = 0;
  virtual support::Result<TokenStore::TokenReply> ReadToken(const std::string& serverID, bool claim) = 0;
  virtual support::Result<TokenStore::Store> StoreToken(const std::string& serverID, const std::string& token,
                                                        const TokenStore::Storer& storer, WallTime* expiresAt) = 0;
  virtual support::Result<TokenStore::Boot> Bootstrap(const std::string& serverID, const std::string& token,
                                                      ServerRegistration* out) = 0;
  virtual support::Result<bool> Heartbeat(const std::string& serverID, WallTime* expiresAt) = 0;
  virtual support::Result<std::vector<ServerRegistration>> List() const = 0;
  virtual support::Result<TokenStore::Removal> Remove(const std::string& serverID) = 0;
  // Why the last save failed, until one succeeds; empty when the records are safe.
  virtual std::string lastSaveError() const { return {}; }
};

// The token file of this process behind the same calls.
class TokenFileRecords final : public TokenRecords {
 public:
  explicit TokenFileRecords(TokenStore& file) : m_file(file) {}

  WallTime Now() const override { return m_file.Now(); }
  support::Status Register(ServerRegistration registration) override {
    return m_file.Register(std::move(registration));
  }
  support::Result<TokenStore::TokenReply> ReadToken(const std::string& serverID, bool claim) override {
    return m_file.ReadToken(serverID, claim);
  }
  support::Result<TokenStore::Store> StoreToken(const std::string& serverID, const std::string& token,
                                                const TokenStore::Storer& storer, WallTime* expiresAt) override {
    return m_file.StoreToken(serverID, token, storer, expiresAt);
  }
  support::Result<TokenStore::Boot> Bootstrap(const std::string& serverID, const std::string& token,
                                              ServerRegistration* out) override {
    return m_file.Bootstrap(serverID, token, out);
  }
  support::Result<bool> Heartbeat(const std::string& serverID, WallTime* expiresAt) override {
    return m_file.Heartbeat(serverID, expiresAt);
  }
  support::Result<std::vector<ServerRegistration>> List() const override { return m_file.List(); }
  support::Result<TokenStore::Removal> Remove(const std::string& serverID) override { return m_file.Remove(serverID); }
  std::string lastSaveError() const override { return m_file.lastSaveError(); }

 private:
  TokenStore& m_file;
};

}  // namespace orv42::web
