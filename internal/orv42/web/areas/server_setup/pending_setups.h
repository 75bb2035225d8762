// Pending server set-ups: the setup codes a server asked for, each waiting for the person who
// registers the server, with a one-slot result channel that the server's long poll arms, and a
// deadline. Memory only; no HTTP types here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "internal/orv42/core/server_keys.h"
#include "internal/orv42/web/frame/deadline_map.h"
#include "internal/orv42/web/stores/server_setups.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// Room for one result. Offer never waits; a waiter gets the result, or null once the channel is
// closed (a result already in it still comes first).
class SetupChannel {
 public:
  using Waiter = std::function<void(std::shared_ptr<const core::ServerSetupResult>)>;
  // False when full or closed.
  bool Offer(std::shared_ptr<const core::ServerSetupResult> result);
  void Close();
  // Closes now and returns the waiter's wake-up (empty when none waits), for a caller that must
  // release its own locks before the waiter runs.
  [[nodiscard]] std::function<void()> CloseDeferred();
  // fn runs once, on the thread that offers or closes (or at once on this one when something is
  // already there). Only one waiter; a new one replaces it.
  void Wait(Waiter fn);
  // Forgets the waiter (its poll gave up).
  void Unwait();

 private:
  std::mutex m_lock;
  std::shared_ptr<const core::ServerSetupResult> m_slot;
  bool m_closed = false;
  Waiter m_waiter;
};

struct PendingServerRegistration {
  std::string Code{};
  std::string Address{};
  Clock::TimePoint ExpiresAt{};
  Clock::TimePoint CreatedAt{};
  // Scoped to this code: lets the registration page register with this code and nothing else,
  // once: the first successful registration spends it.
  std::string RegistrationToken{};
  // The quota key of the client that asked for the code; empty when the operator did.
  std::string Client{};

  // Guards the members below. ResultChan is installed by each poll, absent after set-up and after a
  // poll that timed out. SupersedePoll answers the poll now waiting ("pending") when a newer poll
  // takes its place. LastPolled tells a live set-up from an abandoned one.
  mutable std::mutex mu;
  mutable std::shared_ptr<SetupChannel> ResultChan;
  mutable std::uint64_t PollID = 0;
  mutable std::function<void()> SupersedePoll;
  mutable Clock::TimePoint LastPolled{};
  mutable std::uint64_t PollOrder = 0;  // orders entries touched at the same time
  // The registration token's use: free, a registration running with it, or spent.
  enum class TokenUse { Free, InUse, Spent };
  mutable TokenUse RegistrationUse = TokenUse::Free;
};

class PendingSetups {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  static constexpr std::chrono::hours kDefaultLifetime{24};
  // A full store makes room by evicting the set-up with no poll waiting whose last poll (or start)
  // is oldest, if that is at least this long ago (a server being set up keeps a 30-second poll
  // waiting and polls again at once).
  static constexpr std::chrono::seconds kAbandonedAfter{60};

  // onExpired runs (without the store's lock) for an entry that its timer removed.
  PendingSetups(Clock& clock, Clock::Duration lifetime = kDefaultLifetime, std::size_t capacity = kDefaultCapacity,
                std::function<void(const PendingServerRegistration&)> onExpired = {});
  PendingSetups(const PendingSetups&) = delete;
  PendingSetups& operator=(const PendingSetups&) = delete;

  using Refusal = DeadlineRefusal;
  struct Started {
    std::shared_ptr<const PendingServerRegistration> entry;  // null when refused
    Refusal refusal = Refusal::None;
    std::shared_ptr<const PendingServerRegistration> evicted;  // the abandoned set-up that made room
  };
  // A new entry under the code, expiring after the lifetime. client (a quota key; empty for the
  // operator) may hold at most clientQuota entries. A full store evicts the abandoned entry polled
  // least recently (and closes its channel); when every entry is live, nothing is stored.
  Started Start(std::string code, std::string address, std::string registrationToken, std::string client = {},
                std::size_t clientQuota = 0, Caller caller = Caller::Stranger);
  // Whether the code belonged to an entry evicted to make room (remembered for as many codes as
  // the store holds).
  bool WasEvicted(const std::string& code) const;
  // A poll touched the entry now.
  void Touch(const PendingServerRegistration& entry) const;
  // Takes the entry's registration token for one registration; false when it is spent or another
  // registration holds it. Finish with ReleaseRegistrationToken.
  static bool ClaimRegistrationToken(const PendingServerRegistration& entry);
  // Spends the token (the registration succeeded) or frees it again.
  static void ReleaseRegistrationToken(const PendingServerRegistration& entry, bool spent);
  std::shared_ptr<const PendingServerRegistration> Load(const std::string& code) const;
  // Removes the entry when it is still the one given (null: whatever is there).
  void Remove(const std::string& code, const PendingServerRegistration* which = nullptr);
  // Removes the entry and closes its channel in one step (a waiting poll answers null).
  void RemoveAndClose(const std::string& code);

  using Offered = SetupOffered;
  // Hands a registration's result to the poll waiting on the code. A waiting poll answers on this
  // thread.
  Offered OfferResult(const std::string& code, std::shared_ptr<const core::ServerSetupResult> result);

  Clock::TimePoint Now() const { return m_map.Now(); }
  bool Expired(const PendingServerRegistration& entry) const { return Now() > entry.ExpiresAt; }
  std::int64_t SecondsLeft(const PendingServerRegistration& entry) const { return m_map.SecondsUntil(entry.ExpiresAt); }
  Clock::Duration lifetime() const { return m_map.lifetime(); }
  // Sets what runs for an entry its timer removed; only before the first entry.
  void SetOnExpired(std::function<void(const PendingServerRegistration&)> onExpired) {
    m_map.SetOnExpired(std::move(onExpired));
  }
  std::size_t size() const { return m_map.size(); }

 private:
  // Under the map's lock: the abandoned entry polled least recently, remembered as evicted.
  std::optional<std::size_t> evictAbandoned(std::span<const PendingServerRegistration* const> entries);

  mutable std::atomic<std::uint64_t> m_touches{0};
  // Codes of evicted set-ups, oldest first. Taken after the map's lock when both are held.
  mutable std::mutex m_evictedLock;
  std::deque<std::string> m_evictedOrder;
  std::set<std::string> m_evicted;
  DeadlineMap<PendingServerRegistration> m_map;
};

}  // namespace orv42::web
