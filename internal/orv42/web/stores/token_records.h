// The token database as the areas see it: registered servers with their key material and bootstrap
// tokens, in this process's token file or in the store several replicas share. Server set-up owns it;
// registration adds to it. Every call reports a store that cannot be reached as an error of kind
// Unavailable. No HTTP types here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/orv42/core/server_keys.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/timefmt.h"

namespace orv42::web {

using support::WallTime;

// A bootstrap token lives 365 days of 24 hours; a registration's expiry is 24 hours after it was
// last seen.
inline constexpr std::chrono::seconds kBootstrapTokenLifetime{365LL * 24 * 3600};
// A token that a caller without the access token stores for a server nobody registered: it costs a
// stranger nothing to make, so it goes after a day unless its server registers.
inline constexpr std::chrono::seconds kLooseTokenLifetime{24LL * 3600};
inline constexpr std::chrono::seconds kRegistrationLifetime{24 * 3600};

// How an empty value of a registration's field is written: as it is, or left out.
enum class WhenEmpty { Write, Omit };

// One registered server. Private keys, pepper and master seed are overwritten when a copy goes.
struct ServerRegistration {
  std::string ServerID{};
  std::string Fingerprint{};
  std::string DeviceName{};  // omitted from JSON when empty
  support::OptionalBytes DilithiumPublic{};
  support::OptionalBytes DilithiumPrivate{};
  support::OptionalBytes Ed25519Public{};
  support::OptionalBytes Ed25519Private{};
  support::OptionalBytes Pepper{};
  std::string MasterMnemonic{};
  std::string Address{};  // omitted when empty; kept as the file has it
  WallTime RegisteredAt{};
  WallTime LastSeen{};
  WallTime ExpiresAt{};
  std::string BootstrapToken{};  // omitted when empty
  WallTime TokenExpiresAt{};     // always written, also when zero

  ServerRegistration() = default;
  ServerRegistration(const ServerRegistration&) = default;
  ServerRegistration& operator=(const ServerRegistration&) = default;
  ServerRegistration(ServerRegistration&&) = default;
  ServerRegistration& operator=(ServerRegistration&&) = default;
  ~ServerRegistration();

  // Every field, once, in the token file's order: its key, the member and how an empty value is
  // written. The token file's writer and reader and the bootstrap answer go through this list, so a
  // new field is one line here.
  template <typename Registration, typename Visitor>
  static void VisitFields(Registration& r, Visitor&& visit) {
    visit("server_id", r.ServerID, WhenEmpty::Write);
    visit("fingerprint", r.Fingerprint, WhenEmpty::Write);
    visit("device_name", r.DeviceName, WhenEmpty::Omit);
    visit("dilithium_public", r.DilithiumPublic, WhenEmpty::Write);
    visit("dilithium_private", r.DilithiumPrivate, WhenEmpty::Write);
    visit("ed25519_public", r.Ed25519Public, WhenEmpty::Write);
    visit("ed25519_private", r.Ed25519Private, WhenEmpty::Write);
    visit("pepper", r.Pepper, WhenEmpty::Write);
    visit("master_mnemonic", r.MasterMnemonic, WhenEmpty::Write);
    visit("address", r.Address, WhenEmpty::Omit);
    visit("registered_at", r.RegisteredAt, WhenEmpty::Write);
    visit("last_seen", r.LastSeen, WhenEmpty::Write);
    visit("expires_at", r.ExpiresAt, WhenEmpty::Write);
    visit("bootstrap_token", r.BootstrapToken, WhenEmpty::Omit);
    visit("token_expires_at", r.TokenExpiresAt, WhenEmpty::Write);
  }

  // The record as the token file holds it.
  std::string ToJSON() const;
  // One field as the token file writes it (nothing for an empty field written only when set).
  void WriteField(support::JSONObjectWriter& w, std::string_view key) const;
  // The key material of a derivation (the keys, the pepper and the master seed).
  void TakeKeys(const core::ServerSetupResult& keys);
};

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string generateBootstrapToken();

// A registered server's Ed25519 public key.
using ServerPublicKey = std::array<std::uint8_t, 32>;
// The key a registration holds, when it holds one of the right size.
std::optional<ServerPublicKey> SigningKeyIn(const ServerRegistration& registration);

class TokenRecords {
 public:
  virtual ~TokenRecords() = default;

  enum class Read { Ok, Claimed, NoToken, NoServer };
  struct TokenReply {
    Read status = Read::NoServer;
    std::string token{};
    WallTime expiresAt{};
  };
  enum class Store { Ok, Claimed, TooManyUnregistered, ClientQuota, SaveFailed };
  // Who stores a token: the operator (access token), or a client by its quota key, allowed at most
  // clientQuota unregistered tokens.
  struct Storer {
    bool operatorCall = false;
    std::string client{};
    std::size_t clientQuota = 0;
  };
  enum class Boot { Ok, NoToken, Mismatch, Expired, NoServer, SaveFailed };
  enum class Removal { Ok, NoServer, SaveFailed };


  virtual WallTime Now() const = 0;
  // A new registration with its token (replacing the server's earlier ones), kept before it returns.
  virtual support::Status Register(ServerRegistration registration) = 0;
  virtual support::Result<TokenReply> ReadToken(const std::string& serverID, bool claim) = 0;
  virtual support::Result<Store> StoreToken(const std::string& serverID, const std::string& token,
                                                        const Storer& storer, WallTime* expiresAt) = 0;
  virtual support::Result<Boot> Bootstrap(const std::string& serverID, const std::string& token,
                                                      ServerRegistration* out) = 0;
  virtual support::Result<bool> Heartbeat(const std::string& serverID, WallTime* expiresAt) = 0;
  virtual support::Result<std::vector<ServerRegistration>> List() const = 0;
  // The Ed25519 public key the server registered (what its signed requests are checked with); nullopt
  // when no registration has the ID or it holds no such key. Reads that one registration only.
  virtual support::Result<std::optional<ServerPublicKey>> SigningKeyOf(const std::string& serverID) const = 0;
  virtual support::Result<Removal> Remove(const std::string& serverID) = 0;
  // Why the last save failed, until one succeeds; empty when the records are safe.
  virtual std::string lastSaveError() const { return {}; }
};

}  // namespace orv42::web
