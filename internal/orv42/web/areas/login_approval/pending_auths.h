// Pending authentications: the logins a login server asked us to confirm, each with a one-slot
// result queue and its own expiry deadline. No HTTP types here; the login-approval and
// verification areas share one store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/deadline_map.h"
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
  // Signed by the user's enrolled approval key.
  bool Verified = false;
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
  // Approvals of an enrolled user refused for a wrong or missing signature; at
  // kMaxFailedApprovals the login is cancelled.
  mutable std::atomic<int> FailedApprovals{0};
  // Set once an approval signed by the user's enrolled key was accepted.
  mutable std::atomic<bool> Verified{false};
};

inline constexpr int kMaxFailedApprovals = 5;

class PendingAuths {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  static constexpr std::chrono::seconds kDefaultLifetime{300};

  // onExpired runs (without the store's lock) for an entry that its timer removed.
  PendingAuths(Clock& clock, Clock::Duration lifetime = kDefaultLifetime, std::size_t capacity = kDefaultCapacity,
               std::function<void(const PendingAuth&)> onExpired = {});
  PendingAuths(const PendingAuths&) = delete;
  PendingAuths& operator=(const PendingAuths&) = delete;

  // A new entry for the code, created now and expiring after the lifetime, with an empty queue.
  // Replaces an entry under the same code. nullptr, and nothing stored, when the store is full or
  // client (a quota key; empty for the operator) already holds clientQuota entries (then
  // *overQuota is set).
  std::shared_ptr<const PendingAuth> Start(std::string code, std::string username, std::string serverAddr,
                                           std::string serverID, std::string callbackURL, std::string client = {},
                                           std::size_t clientQuota = 0, bool* overQuota = nullptr);
  std::shared_ptr<const PendingAuth> Load(const std::string& code) const { return m_map.Load(code); }
  // Removes the entry and closes its queue in one step; only the party that removed it gets it
  // back.
  std::shared_ptr<const PendingAuth> RemoveAndClose(const std::string& code) { return m_map.RemoveAndClose(code); }
  // Removes the entry without closing its queue (the queue goes with the entry).
  std::shared_ptr<const PendingAuth> Remove(const std::string& code) { return m_map.Remove(code); }
  // Counts an approval refused for a wrong or missing signature; the one that reaches
  // kMaxFailedApprovals removes the login (true then): nobody gets to guess on.
  bool CountFailedApproval(const PendingAuth& entry) {
    if (entry.FailedApprovals.fetch_add(1) + 1 < kMaxFailedApprovals) return false;
    return RemoveAndClose(entry.Code) != nullptr;
  }

  Clock::TimePoint Now() const { return m_map.Now(); }
  bool Expired(const PendingAuth& entry) const { return Now() > entry.ExpiresAt; }
  // Whole seconds left, truncated; 0 when past.
  std::int64_t SecondsLeft(const PendingAuth& entry) const { return m_map.SecondsUntil(entry.ExpiresAt); }
  std::size_t size() const { return m_map.size(); }
  Clock::Duration lifetime() const { return m_map.lifetime(); }

 private:
  DeadlineMap<PendingAuth> m_map;
};

// 32 random bytes as 64 lower-case hexadecimal characters (authentication and set-up codes).
support::Result<std::string> generateAuthCode();

}  // namespace orv42::web
