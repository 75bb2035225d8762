// The token database: registered servers and their bootstrap tokens, in memory and in one JSON file
// (data/orv42/tokens.json under the working directory). Every change is written through before its
// caller answers; the file is replaced atomically, and one that cannot be read at start is moved
// aside before the first save instead of being overwritten. No HTTP types here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/support/timefmt.h"
#include "internal/orv42/web/records.h"

namespace orv42::web {

using support::WallTime;

inline constexpr std::string_view tokenFilePath = "data/orv42/tokens.json";
// A bootstrap token lives 365 days of 24 hours; a registration's expiry is 24 hours after it was
// last seen.
inline constexpr std::chrono::seconds kBootstrapTokenLifetime{365LL * 24 * 3600};
inline constexpr std::chrono::seconds kRegistrationLifetime{24 * 3600};

// One registered server. Private keys, pepper and master seed are overwritten when a copy goes.
struct ServerRegistration {
  std::string ServerID{};
  std::string Fingerprint{};
  std::string DeviceName{};  // omitted from JSON when empty
  OptionalBytes DilithiumPublic{};
  OptionalBytes DilithiumPrivate{};
  OptionalBytes Ed25519Public{};
  OptionalBytes Ed25519Private{};
  OptionalBytes Pepper{};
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

  std::string ToJSON() const;
};

struct BootstrapTokenInfo {
  std::string Token{};
  WallTime ExpiresAt{};
  std::string ToJSON() const;
};

// The token file's root object.
struct TokenDatabase {
  std::map<std::string, ServerRegistration> Servers{};
  std::map<std::string, BootstrapTokenInfo> BootstrapTokens{};

  // Two-space indented JSON; map keys sorted.
  std::string ToJSON() const;
};

// Reads a token file's text; unknown keys are ignored, a malformed value is an error.
support::Result<TokenDatabase> DecodeTokenDatabase(std::string_view text);

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string generateBootstrapToken();

// The two persisted stores and their file. All members are safe to call from any thread; those
// that change a store save the file before they return (and may wait for the disk: keep them off
// the I/O thread).
//
// Claims: a bootstrap token read without the access token, or used for a bootstrap, is claimed;
// after that only the operator may read or replace it. A registration or a stored token starts
// unclaimed. Claims live in memory only: every token loaded from the file counts as claimed.
class TokenStore {
 public:
  explicit TokenStore(std::string path = std::string(tokenFilePath),
                      std::function<WallTime()> now = [] { return WallTime::Now(); });

  // Fills the stores from the file; once, at start. Logs what it did.
  void loadTokens();
  // Writes the file from the current stores (the caller's change must already be in them). Errors
  // go to the process log only.
  void saveTokens();

  WallTime Now() const { return m_now(); }

  // A new registration with its token (replacing the server's earlier ones), then the file.
  void Register(ServerRegistration registration);

  enum class Read { Ok, Claimed, NoToken, NoServer };
  struct TokenReply {
    Read status = Read::NoServer;
    std::string token{};
    WallTime expiresAt{};
  };
  // The server's bootstrap token: from the token store, else the registration's copy. claim: the
  // reader is not the operator; the first such read claims the token, later ones get Claimed.
  TokenReply ReadToken(const std::string& serverID, bool claim);

  enum class Store { Ok, Claimed };
  // Sets the server's token (and the registration's copy) for 365 days, then the file. A caller
  // that is not the operator may not replace a claimed token.
  Store StoreToken(const std::string& serverID, const std::string& token, bool operatorCall, WallTime* expiresAt);

  enum class Boot { Ok, NoToken, Mismatch, Expired, NoServer };
  // Checks the token; on success moves the registration's last-seen and expiry, claims the token,
  // saves, and copies the registration to out.
  Boot Bootstrap(const std::string& serverID, const std::string& token, ServerRegistration* out);

  // Moves last-seen and expiry; false when no registration has the ID.
  bool Heartbeat(const std::string& serverID, WallTime* expiresAt);

  // Every registration, in key order.
  std::vector<ServerRegistration> List() const;

 private:
  // Serialises the stores under the data lock and writes them under the file lock; a snapshot
  // older than the one already written is skipped, so the file never goes back in time.
  void save(std::unique_lock<std::mutex>& data);
  void removeStaleTemporaries();

  const std::string m_path;
  const std::function<WallTime()> m_now;
  mutable std::mutex m_lock;  // the stores and the claims
  TokenDatabase m_db;
  std::set<std::string> m_claimed;
  std::uint64_t m_version = 0;

  std::mutex m_fileLock;  // the file; held while writing
  std::uint64_t m_written = 0;
  bool m_setAside = false;  // the file at start could not be read and must be moved before a save
};

// The store of this process: created on first use with the default path.
TokenStore& GlobalTokenStore();

}  // namespace orv42::web
