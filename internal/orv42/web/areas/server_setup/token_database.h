// The token database: registered servers and their bootstrap tokens, in memory and in one JSON file
// (data/orv42/tokens.json under the working directory). A change to a registration or a token is in
// a completed save before its caller answers; heartbeat times reach the file with the next save. The
// file is replaced atomically, and one that cannot be read at start is moved aside before the first
// save instead of being overwritten. No HTTP types here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/orv42/core/server_keys.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/timefmt.h"
#include "internal/orv42/web/frame/client_counts.h"
#include "internal/orv42/web/stores/token_records.h"

namespace orv42::web {

inline constexpr std::string_view tokenFilePath = "data/orv42/tokens.json";
// Held (flock) by the one web service that owns data/orv42 in this working directory.
inline constexpr std::string_view dataLockPath = "data/orv42/service.lock";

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
// The token file at path (an empty database when there is none), without following a link.
support::Result<TokenDatabase> ReadTokenFile(const std::string& path = std::string(tokenFilePath));


// The two persisted stores and their file. All members are safe to call from any thread; those
// that change a registration or a token return only once a save that holds the change has
// completed (they may wait for the disk: keep them off the I/O thread) and report a failed save, so
// that no caller answers success for a change that is not on disk. The change itself stays in
// memory; the next save writes it.
//
// Saves are group commits: one runs at a time, from a snapshot taken under the data lock and
// serialised outside it; changes made while it runs wait for the next one, which writes them all.
// So a fleet's changes cost a save per batch, not a save each. Heartbeat times are not worth a save
// of their own: they wait in memory for the next save, which comes at the latest kFlushInterval
// later (and at a clean shutdown, through Flush).
//
// Claims: a bootstrap token read without the access token, or used for a bootstrap, is claimed;
// after that only the operator may read or replace it. A registration's token, and one the
// operator stores, start unclaimed; one stored without the access token starts claimed (its setter
// already knows it). Claims live in memory only: every token loaded from the file counts as claimed.
//
// Unregistered tokens (stored for a server ID that has no registration) cost a stranger nothing to
// make, so those stored without the access token are bounded: in all, and per client.
class TokenStore {
 public:
  // The outcomes are the token records' own.
  using Read = TokenRecords::Read;
  using TokenReply = TokenRecords::TokenReply;
  using Store = TokenRecords::Store;
  using Storer = TokenRecords::Storer;
  using Boot = TokenRecords::Boot;
  using Removal = TokenRecords::Removal;

  static constexpr std::size_t kMaxUnregisteredTokens = 1000;
  static constexpr std::chrono::seconds kFlushInterval{10};

  explicit TokenStore(
      std::string path = std::string(tokenFilePath), std::function<WallTime()> now = [] { return WallTime::Now(); });
  // Writes heartbeat times still held in memory, then stops the background flush.
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Fills the stores from the file; once, at start. Logs what it did. Only the owner of the data
  // directory (the web service, which holds its lock) tidies: it removes temporary files left by
  // a killed save and moves an unreadable file aside at its first save. Any other process only
  // reads.
  void loadTokens(bool owner = true);
  // Writes the file from the current stores (the caller's change must already be in them).
  support::Status saveTokens();
  // Writes heartbeat times held in memory, if any (at a clean shutdown).
  support::Status Flush();
  // Completed saves since start (for benchmarks and tests).
  std::uint64_t savesCompleted() const;

  WallTime Now() const { return m_now(); }
  // The last save's failure, until a save succeeds (empty when the last save succeeded).
  std::string lastSaveError() const;

  // A new registration with its token (replacing the server's earlier ones), then the file.
  support::Status Register(ServerRegistration registration);

  // The server's bootstrap token: from the token store, else the registration's copy. claim: the
  // reader is not the operator; the first such read claims the token, later ones get Claimed.
  TokenReply ReadToken(const std::string& serverID, bool claim);

  // Sets the server's token (and the registration's copy) for 365 days, then the file; an
  // unregistered token stored without the access token lives kLooseTokenLifetime. A caller that is
  // not the operator may not replace a claimed token, nor add an unregistered token beyond the caps
  // (nothing is stored then); expired unregistered tokens make room first.
  Store StoreToken(const std::string& serverID, const std::string& token, const Storer& storer, WallTime* expiresAt);

  // Checks the token; on success moves the registration's last-seen and expiry, claims the token,
  // saves, and copies the registration to out.
  Boot Bootstrap(const std::string& serverID, const std::string& token, ServerRegistration* out);

  // Moves last-seen and expiry in memory and returns at once; false when no registration has the
  // ID. The times reach the file with the next save, within kFlushInterval; a failed flush shows in
  // lastSaveError.
  bool Heartbeat(const std::string& serverID, WallTime* expiresAt);

  // Every registration, in key order.
  std::vector<ServerRegistration> List() const;
  std::optional<ServerPublicKey> SigningKeyOf(const std::string& serverID) const;

  // Forgets the server: its registration and its bootstrap token (also a token stored for an ID
  // that was never registered), then the file. NoServer when the ID has neither.
  Removal Remove(const std::string& serverID);

 private:
  // Marks the change just made under the data lock (which it releases) and waits until a save that
  // holds it has completed: joins the save running now, or runs the next one itself.
  support::Status save(std::unique_lock<std::mutex>& data);
  // Waits until the file holds every change up to the version.
  support::Status commit(std::uint64_t version);
  // One save of a snapshot of the stores as they are now; returns the version it holds.
  support::Status writeSnapshot(std::uint64_t& holds);
  // The background flush of heartbeat times.
  void flushLoop();
  // Under the data lock: the server's records changed, their JSON texts must be made again.
  void changed(const std::string& serverID);
  std::size_t unregisteredCount() const;
  // Forgets unregistered tokens past their expiry (they can never bootstrap anything).
  void dropExpiredUnregistered(WallTime now);
  // Forgets who stored the server's unregistered token (it was registered, or replaced).
  void releaseOwner(const std::string& serverID);

  const std::string m_path;
  const std::function<WallTime()> m_now;
  mutable std::mutex m_lock;  // the stores, the claims and the owners
  TokenDatabase m_db;
  std::set<std::string> m_claimed;
  std::map<std::string, std::string> m_unregisteredOwner;  // server ID -> client that stored it
  ClientCounts m_unregisteredByClient;
  std::uint64_t m_version = 0;

  std::uint64_t m_unsavedTimes = 0;  // version of the latest heartbeat not yet saved; 0: none
  // Each record's JSON text as last written, by server ID; dropped when the record changes.
  std::map<std::string, std::shared_ptr<const std::string>> m_serverJSON;
  std::map<std::string, std::shared_ptr<const std::string>> m_tokenJSON;

  mutable std::mutex m_fileLock;  // the commit state below; never held while writing
  std::condition_variable m_saved;
  bool m_saving = false;
  std::uint64_t m_written = 0;      // the file holds every change up to this version
  std::uint64_t m_attempted = 0;    // the last save that ended, good or bad, held up to this version
  support::Status m_attemptResult;  // and how it ended
  std::uint64_t m_saves = 0;
  bool m_setAside = false;  // the file at start could not be read and must be moved before a save
  std::string m_lastSaveError;

  std::mutex m_flushLock;
  std::condition_variable m_flushWake;
  bool m_stopping = false;
  std::thread m_flusher;
};

// The token file of this process behind the same calls.
class TokenFileRecords final : public TokenRecords {
 public:
  explicit TokenFileRecords(TokenStore& file) : m_file(file) {}

  WallTime Now() const override { return m_file.Now(); }
  support::Status Register(ServerRegistration registration) override {
    return m_file.Register(std::move(registration));
  }
  support::Result<TokenRecords::TokenReply> ReadToken(const std::string& serverID, bool claim) override {
    return m_file.ReadToken(serverID, claim);
  }
  support::Result<TokenRecords::Store> StoreToken(const std::string& serverID, const std::string& token,
                                                const TokenRecords::Storer& storer, WallTime* expiresAt) override {
    return m_file.StoreToken(serverID, token, storer, expiresAt);
  }
  support::Result<TokenRecords::Boot> Bootstrap(const std::string& serverID, const std::string& token,
                                              ServerRegistration* out) override {
    return m_file.Bootstrap(serverID, token, out);
  }
  support::Result<bool> Heartbeat(const std::string& serverID, WallTime* expiresAt) override {
    return m_file.Heartbeat(serverID, expiresAt);
  }
  support::Result<std::vector<ServerRegistration>> List() const override { return m_file.List(); }
  support::Result<std::optional<ServerPublicKey>> SigningKeyOf(const std::string& serverID) const override {
    return m_file.SigningKeyOf(serverID);
  }
  support::Result<TokenRecords::Removal> Remove(const std::string& serverID) override { return m_file.Remove(serverID); }
  std::string lastSaveError() const override { return m_file.lastSaveError(); }

 private:
  TokenStore& m_file;
};

// The store of this process: created on first use with the default path.
TokenStore& GlobalTokenStore();

// Takes the exclusive lock of the data directory for the life of the process (the kernel drops it
// when the process ends, however it ends) and writes this process's ID into the lock file. When
// another process holds it, the error's message is the line to show, naming that process.
support::Status LockDataDirectory(const std::string& path = std::string(dataLockPath));

}  // namespace orv42::web
