// The server set-up area: pending set-ups with their long poll, and the token database's routes
// (bootstrap token, bootstrap, heartbeat, list, removal). A server asks for a setup code, a person registers
// it on the registration page, the poll hands the server its public identity, and the server
// fetches its key material with its bootstrap token.
#pragma once

#include <memory>

#include "internal/orv42/web/stores/identity_registry_store.h"
#include "internal/orv42/web/areas/server_setup/setup_store.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "internal/orv42/web/frame/area.h"

namespace orv42::web {

class ServerSetupArea final : public Area {
 public:
  static constexpr std::chrono::seconds kPollWait{30};

  // registry: the registered identities, from which a removed server goes too.
  ServerSetupArea(AreaContext context, SetupStore& setups, TokenRecords& tokens, IdentityRegistryStore& registry,
                  Clock::Duration pollWait = kPollWait);
  void RegisterRoutes(RouteTable& routes) override;

  SetupStore& setups() { return m_setups; }

  Response handleServerSetup(const Request& request);
  void handleServerPoll(const Request& request, Responder respond);
  Response handleGetBootstrapToken(const Request& request);
  Response handleStoreBootstrapToken(const Request& request);
  Response handleServerBootstrap(const Request& request);
  Response handleServerHeartbeat(const Request& request);
  Response handleServerList(const Request& request);
  Response handleServerRemove(const Request& request);
  Response handleServerApprove(const Request& request);

 private:
  void audit(std::string_view event, std::string_view message, std::string_view details) const;
  // A refusal a stranger can cause: folded and capped in the audit trail.
  void refusal(std::string_view event, std::string_view message, std::string_view details) const;

  const AreaContext m_ctx;
  // 503 "Store unavailable", with its audit line (folded like a refusal: while the store is away every
  // request brings one).
  Response storeFailed(const support::Error& error) const;

  TokenRecords& m_tokens;
  IdentityRegistryStore& m_registry;
  SetupStore& m_setups;
  const Clock::Duration m_pollWait;
};

}  // namespace orv42::web
