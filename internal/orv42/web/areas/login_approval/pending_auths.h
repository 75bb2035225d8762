// Pending authentications: the logins a login server asked us to confirm, each with a one-slot
// result queue and its own expiry deadline. No HTTP types here; the login-approval and
// verification areas share one store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/client_counts.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// An outcome waiting for the login server's poll. The flows of this service fill only Success and
// Username.
struct AuthResult {
  bool Success = false;
  std::string Username{};
  std::vector<std::uint8_t> Pepper{};
  std::vector<std::string> KnockWords{};
  std::string ServerFingerprint{};
  std::string Reason{};
};

// Holds at most one outcome. Offer and Take never wait; after Close nothing is accepted.
class ResultQueue {
 public:
  // False ("full") when an outcome is already waiting or the queue is closed.
  bool Offer(AuthResult result);
  std::optional<AuthResult> Take();
  void Close();

 private:
  std::mutex m_lock;
  std::optional<AuthResult> m_slot;
  bool m_closed = false;
};

struct PendingAuth {
  std::string Code;
  std::string Username;
  std::string ServerAddr;
  std::string ServerID;
  Clock::TimePoint ExpiresAt;
  std::shared_ptr<ResultQueue> ResultChan;
  Clock::TimePoint CreatedAt;
  std::string CallbackURL;
  // The quota key of the client that started the login; empty when the operator did.
  std::string Client{};
  // One callback to the login server at a time: set while one is in flight.
  mutable std::atomic<bool> CallbackInFlight{false};
};

class PendingAuths {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  static constexpr std::chrono::seconds kDefaultLifetime{300};

  // onExpired runs (without the store's lock) for an entry that its timer removed.
  PendingAuths(Clock& clock, Clock::Duration lifetime = kDefaultLifetime, std::size_t capacity = kDefaultCapacity,
               std::function<void(const PendingAuth&)> onExpired = {});
  ~PendingAuths();
  PendingAuths(const PendingAuths&) = delete;
  PendingAuths& operator=(const PendingAuths&) = delete;

  // A new entry for the code, created now and expiring after the lifetime, with an empty queue.
  // Replaces an entry under the same code. nullptr, and nothing stored, when the store is full or
  // client (a quota key; empty for the operator) already holds clientQuota entries (then
  // *overQuota is set).
  std::shared_ptr<const PendingAuth> Start(std::string code, std::string username, std::string serverAddr,
                                           std::string serverID, std::string callbackURL, std::string client = {},
                                           std::size_t clientQuota = 0, bool* overQuota = nullptr);
  std::shared_ptr<const PendingAuth> Load(const std::string& code) const;
  // Removes the entry (one atomic load-and-delete); only the party that removed it gets it back
  // and closes its queue.
  std::shared_ptr<const PendingAuth> RemoveAndClose(const std::string& code);
  // Removes the entry without closing its queue (the queue goes with the entry).
  std::shared_ptr<const PendingAuth> Remove(const std::string& code);

  Clock::TimePoint Now() const { return m_clock.Now(); }
  bool Expired(const PendingAuth& entry) const { return Now() > entry.ExpiresAt; }
  // Whole seconds left, truncated; 0 when past.
  std::int64_t SecondsLeft(const PendingAuth& entry) const;
  std::size_t size() const;
  Clock::Duration lifetime() const { return m_lifetime; }

 private:
  struct Slot {
    std::shared_ptr<const PendingAuth> entry;
    std::shared_ptr<Clock::Timer> expiry;
  };
  void expire(const std::string& code, const PendingAuth* which);
  // Under m_lock: removes the slot, keeping the client count right.
  Slot take(std::map<std::string, Slot>::iterator it);

  Clock& m_clock;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  std::function<void(const PendingAuth&)> m_onExpired;
  mutable std::mutex m_lock;
  std::map<std::string, Slot> m_entries;
  ClientCounts m_byClient;
};

// 32 random bytes as 64 lower-case hexadecimal characters (authentication and set-up codes).
support::Result<std::string> generateAuthCode();

}  // namespace orv42::web
