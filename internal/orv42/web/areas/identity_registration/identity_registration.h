// The identity registration area: registered identities by fingerprint and by server ID, their
// registration, look-up and revocation routes, the server and user key checks, and the two
// registration pages. Registration of a server also records it in the token database and tells the
// server's waiting poll.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/web/areas/identity_registration/identity_registry.h"
#include "internal/orv42/web/stores/identity_limits.h"
#include "internal/orv42/web/frame/area.h"

namespace orv42::core {
struct ServerSetupResult;
}  // namespace orv42::core

namespace orv42::web {

class PendingSetups;
class TokenRecords;
class SetupStore;
struct SetupSnapshot;
class AuthStore;

struct PendingServerRegistration;

// The body of a registration. The secret and passphrase are overwritten when it goes.
struct RegisterIdentityRequest {
  std::string Code{};
  crypto::SecretString Proof{};
  crypto::SecretString MasterSecret{};
  crypto::SecretString Passphrase{};
  std::int64_t Index = 0;
  std::int64_t DeviceID = 0;
  std::int64_t Version = 0;
  std::string Type{};
  std::string ServerID{};
  std::string Username{};
  std::string Fingerprint{};

  support::Status Decode(std::string_view body);
};

class IdentityRegistrationArea final : public Area {
 public:
  // The registrations of servers complete the set-ups pending in `setups` and are saved in `tokens`.
  IdentityRegistrationArea(AreaContext context, SetupStore& setups, TokenRecords& tokens, AuthStore& auths,
                           IdentityRegistryStore& registry)
      : m_ctx(std::move(context)), m_setups(setups), m_tokens(tokens), m_auths(auths), m_registry(registry) {}
  void RegisterRoutes(RouteTable& routes) override;

  using RegistrationBody = Decoded<RegisterIdentityRequest>;

  // The body arrives decoded once, on arrival; every step below works on that record.
  Response handleRegisterIdentity(const Request& request, const RegistrationBody& body);
  Response handleRegisterIdentityWithProof(const RegisterIdentityRequest& req);
  Response handleRegisterIdentityWithSecret(const RegisterIdentityRequest& req);
  Response handleGetIdentity(const Request& request);
  Response handleRevokeIdentity(const Request& request);
  Response handleServerAuth(const Request& request);
  Response handleUserAuth(const Request& request);
  Response handleIdentityRegisterPage(const Request& request);
  Response handleServerRegisterPage(const Request& request);

 private:
  void audit(std::string_view event, std::string_view message, std::string_view details) const;
  void refusal(std::string_view event, std::string_view message, std::string_view details) const;
  // The registration token of the pending set-up the body names (the route's credential, asked only
  // of requests without the access token; it reads the store).
  bool authorized(const Request& request, const RegistrationBody& body) const;
  // The set-up code of a request that presents a registration token for a proof-road server
  // registration (its form only; the store is not asked); empty otherwise.
  static std::string registrationTokenRoad(const Request& request, const RegistrationBody& body);
  // The code of the pending set-up whose registration token the request presents for a proof-road
  // server registration with that set-up's code, while the token is not spent; empty otherwise; an
  // error when the store cannot tell.
  support::Result<std::string> registrationTokenCode(const Request& request, const RegistrationBody& body) const;
  void notifyPending(const std::string& code, const std::string& serverID, const core::ServerSetupResult& result);
  Response renderRegisterPage(const Request& request, bool serverPage);
  // 503 "Store unavailable", with its audit line (folded like a refusal: while the store is away every
  // request brings one).
  Response storeFailed(const support::Error& error) const;
  // A server's tokens that could not be kept after its identity was registered.
  Response tokenSaveFailed(const std::string& serverID, const support::Error& error) const;

  const AreaContext m_ctx;
  SetupStore& m_setups;
  TokenRecords& m_tokens;
  AuthStore& m_auths;
  IdentityRegistryStore& m_registry;
};

}  // namespace orv42::web
