// Pending server set-ups: the setup codes a server asked for, each waiting for the person who
// registers the server, with a one-slot result channel that the server's long poll arms, and a
// deadline. Memory only; no HTTP types here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/orv42/web/clock.h"
#include "internal/orv42/web/records.h"

namespace orv42::web {

// Room for one result. Offer never waits; a waiter gets the result, or null once the channel is
// closed (a result already in it still comes first).
class SetupChannel {
 public:
  using Waiter = std::function<void(std::shared_ptr<const ServerSetupResult>)>;
  // False when full or closed.
  bool Offer(std::shared_ptr<const ServerSetupResult> result);
  void Close();
  // fn runs once, on the thread that offers or closes (or at once on this one when something is
  // already there). Only one waiter; a new one replaces it.
  void Wait(Waiter fn);
  // Forgets the waiter (its poll gave up).
  void Unwait();

 private:
  std::mutex m_lock;
  std::shared_ptr<const ServerSetupResult> m_slot;
  bool m_closed = false;
  Waiter m_waiter;
};

struct PendingServerRegistration {
  std::string Code{};
  std::string Address{};
  Clock::TimePoint ExpiresAt{};
  Clock::TimePoint CreatedAt{};
  // Scoped to this code: lets the registration page register with this code and nothing else.
  std::string RegistrationToken{};

  // Guards ResultChan: installed by each poll, absent after set-up and after a poll that timed out.
  mutable std::mutex mu;
  mutable std::shared_ptr<SetupChannel> ResultChan;
};

class PendingSetups {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  static constexpr std::chrono::hours kDefaultLifetime{24};

  // onExpired runs (without the store's lock) for an entry that its timer removed.
  PendingSetups(Clock& clock, Clock::Duration lifetime = kDefaultLifetime, std::size_t capacity = kDefaultCapacity,
                std::function<void(const PendingServerRegistration&)> onExpired = {});
  ~PendingSetups();
  PendingSetups(const PendingSetups&) = delete;
  PendingSetups& operator=(const PendingSetups&) = delete;

  // A new entry under the code, expiring after the lifetime. nullptr, and nothing stored, when the
  // store is full.
  std::shared_ptr<const PendingServerRegistration> Start(std::string code, std::string address,
                                                         std::string registrationToken);
  std::shared_ptr<const PendingServerRegistration> Load(const std::string& code) const;
  // Removes the entry when it is still the one given (null: whatever is there).
  void Remove(const std::string& code, const PendingServerRegistration* which = nullptr);
  // Removes the entry and closes its channel (a waiting poll answers null).
  void RemoveAndClose(const std::string& code);

  Clock::TimePoint Now() const { return m_clock.Now(); }
  bool Expired(const PendingServerRegistration& entry) const { return Now() > entry.ExpiresAt; }
  std::int64_t SecondsLeft(const PendingServerRegistration& entry) const;
  Clock::Duration lifetime() const { return m_lifetime; }
  std::size_t size() const;

 private:
  struct Slot {
    std::shared_ptr<const PendingServerRegistration> entry;
    std::shared_ptr<Clock::Timer> expiry;
  };
  void expire(const std::string& code, const PendingServerRegistration* which);

  Clock& m_clock;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  std::function<void(const PendingServerRegistration&)> m_onExpired;
  mutable std::mutex m_lock;
  std::map<std::string, Slot> m_entries;
};

// Closes the entry's channel, if it has one, under the entry's lock.
void CloseResultChannel(const PendingServerRegistration& entry);

}  // namespace orv42::web
