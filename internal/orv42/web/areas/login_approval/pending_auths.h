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
#include "internal/orv42/web/frame/deadline_map.h"
#include "internal/orv42/web/stores/auth_store.h"
#include "internal/orv42/web/stores/codes.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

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

// This process's pending logins.
class PendingAuths final : public AuthStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  static constexpr std::chrono::seconds kDefaultLifetime{300};

  // onExpired runs (without the store's lock) for an entry that its timer removed.
  PendingAuths(Clock& clock, Clock::Duration lifetime = kDefaultLifetime, std::size_t capacity = kDefaultCapacity,
               std::function<void(const PendingAuth&)> onExpired = {});
  PendingAuths(const PendingAuths&) = delete;
  PendingAuths& operator=(const PendingAuths&) = delete;

  support::Result<Started> Start(const NewLogin& login) override;
  support::Result<std::optional<PendingLogin>> Load(const std::string& code) override;
  support::Result<bool> Remove(const std::string& code) override;
  // ifLost means nothing here: a process that goes away takes its logins with it.
  support::Result<bool> BeginCallback(const std::string& code, const AuthResult* ifLost = nullptr) override;
  support::Status EndCallback(const std::string& code) override;
  support::Result<bool> OfferResult(const std::string& code, const AuthResult& result) override;
  support::Result<std::optional<AuthResult>> TakeResult(const std::string& code) override;
  support::Result<FailedApproval> CountFailedApproval(const std::string& code) override;
  support::Status MarkVerified(const std::string& code) override;
  support::Result<bool> FirstUseOfRequestId(const std::string& id, std::chrono::seconds window) override;
  Clock::Duration lifetime() const override { return m_map.lifetime(); }
  void WhenExpired(std::function<void(const std::string& code, const std::string& username)> onExpired) override {
    m_map.SetOnExpired([onExpired = std::move(onExpired)](const PendingAuth& gone) { onExpired(gone.Code, gone.Username); });
  }

  std::size_t size() const { return m_map.size(); }

 private:
  DeadlineMap<PendingAuth> m_map;
  // Ids of signed requests seen, until their window ends.
  std::mutex m_seenLock;
  std::map<std::string, std::chrono::steady_clock::time_point> m_seen;
};


}  // namespace orv42::web
