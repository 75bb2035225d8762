// Pending server set-ups in the shared store, for several replicas behind one address: a set-up
// started on one replica, polled on a second and registered on a third. Each set-up is one hash, its
// result a key of its own; indexes by deadline, by last poll and by client hold the caps across
// replicas. Every change is one server-side script, a .lua file beside this one.
//
// The long poll never polls the store: each replica listens on one channel pattern for the set-ups'
// news ("poll:<n>" when its n-th poll begins, "result" when a registration left a result, "closed"
// when the set-up went away). A poll enters its waiter in this replica's table before its script looks for a
// result, and the listening is in place before the replica serves, so a result offered at any moment
// is either found by the script or announced to the waiter. A newer poll anywhere announces itself,
// and every older waiter answers "pending".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/orv42/store/redis.h"
#include "internal/orv42/web/areas/server_setup/setup_store.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::web {

class RedisSetups final : public SetupStore {
 public:
  // A registration holds the set-up's token this long at most; a replica that died holding it frees
  // it so.
  static constexpr std::chrono::minutes kTokenHold{5};

  // clock: the waits of polls. nowMs: wall-clock milliseconds (tests pass their own).
  RedisSetups(store::RedisPool& pool, Clock& clock, Clock::Duration lifetime = PendingSetups::kDefaultLifetime,
              std::size_t capacity = PendingSetups::kDefaultCapacity, std::function<std::int64_t()> nowMs = {});
  ~RedisSetups() override;

  // Starts listening for the set-ups' news; the replica serves polls only once this succeeded.
  support::Status Listen(std::chrono::milliseconds wait);

  support::Result<Started> Start(const std::string& code, const std::string& address,
                                 const std::string& registrationToken, const std::string& client,
                                 std::size_t clientQuota, Caller caller) override;
  support::Result<std::optional<SetupSnapshot>> Load(const std::string& code) override;
  support::Result<bool> WasEvicted(const std::string& code) override;
  support::Status RemoveAndClose(const std::string& code) override;
  support::Result<bool> ClaimRegistrationToken(const std::string& code, const std::string& token) override;
  void ReleaseRegistrationToken(const std::string& code, bool spent) override;
  support::Result<Offered> OfferResult(const std::string& code, const core::ServerSetupResult& result) override;
  std::function<bool()> Poll(const std::string& code, Clock::Duration wait, PollDone done) override;
  Clock::Duration lifetime() const override { return m_lifetime; }

  support::Result<bool> RemoveIfExpired(const std::string& code) override;

 private:
  struct Waiter;
  std::string key(const std::string& code) const;
  std::string resultKey(const std::string& code) const;
  std::string channel(const std::string& code) const;
  std::int64_t now() const { return m_nowMs(); }
  void onMessage(const std::string& channel, const std::string& message);
  void onResubscribed();
  // Answers the waiter once and forgets it.
  void answer(const std::shared_ptr<Waiter>& waiter, support::Result<PollOutcome> outcome);
  // The result left for this waiter's poll, taken with the set-up; "null" when the set-up is gone;
  // nothing when neither.
  support::Result<std::optional<std::string>> take(Waiter& waiter);
  // The poll numbered so stops being the set-up's poll (a result offered now is dropped), on the side
  // thread: a timer on the I/O thread or the subscriber asks.
  void unpoll(const std::string& code, std::int64_t number);
  // One piece of the set-up's news for one waiter.
  void heard(const std::shared_ptr<Waiter>& waiter, const std::string& message);

  store::RedisPool& m_pool;
  Clock& m_clock;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  const std::function<std::int64_t()> m_nowMs;
  const std::string m_channelPrefix;
  const std::string m_replica;  // this replica's part of poll IDs
  std::atomic<std::uint64_t> m_polls{0};

  std::mutex m_lock;
  std::map<std::string, std::map<std::string, std::shared_ptr<Waiter>>> m_waiters;  // code -> poll ID -> waiter

  // Store calls a timer asks for (a poll's end) run here, never on the I/O thread.
  WorkQueue m_aside{1, 4096};
  std::unique_ptr<store::RedisSubscriber> m_subscriber;
};

}  // namespace orv42::web
