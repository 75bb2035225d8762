// Entries that live for a fixed time under a key: the one store the service's waiting records
// (pending logins, pending set-ups, base-mnemonic sessions) are built on. Memory only; no HTTP types.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/orv42/web/frame/client_counts.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// Why a new entry was not stored.
enum class DeadlineRefusal { None, Full, ClientQuota };
// Who asks for a new entry: a stranger, held to every cap, or the operator (the access token), whom
// no cap refuses.
enum class Caller { Stranger, Operator };

// A map from key to a shared, immutable Entry with capacity, a per-client quota and one deadline
// timer per entry on the service's Clock. An entry leaves the map by removal, by replacement under
// its key, by eviction (a full map making room) or by its deadline; removal, eviction and the
// deadline close it (through the Closer) in the same critical section that takes it out, so no
// thread ever sees an entry gone but still open, or closed but still there.
//
// Each stored entry gets a generation number; its timer carries that number and does nothing when
// the key holds another generation by the time it fires (a cancel posted to the executor can lose
// the race against a timer already firing).
template <class Entry>
class DeadlineMap {
 public:
  using Ptr = std::shared_ptr<const Entry>;
  // What a close wakes up, run once the map's lock is released (it may call into the map).
  using Wake = std::function<void()>;
  // Closes an entry's channel as the entry leaves the map. It runs under the map's lock and must not
  // call into the map; a waiter it has to wake goes into the Wake it returns.
  using Closer = std::function<Wake(const Entry&)>;
  // Runs, without the map's lock, for an entry its deadline removed (after the entry was closed).
  using OnExpired = std::function<void(const Entry&)>;
  // Picks the entry a full map gives up for a newcomer: it gets every entry, under the map's lock,
  // and returns the position of the one to evict, or nothing to refuse the newcomer. The entry it
  // picks is evicted. It must not call into the map.
  using Evictor = std::function<std::optional<std::size_t>(std::span<const Entry* const> entries)>;

  // Who asks to store an entry, and how a full map makes room.
  struct Admission {
    std::string client{};   // quota key; empty for the operator, who is never counted
    std::size_t quota = 0;  // entries the client may hold at once
    Evictor evict{};        // none: a full map refuses every new key (but the operator's)
    Caller caller = Caller::Stranger;
  };
  struct PutResult {
    Ptr stored{};  // null when refused
    DeadlineRefusal refusal = DeadlineRefusal::None;
    Ptr evicted{};   // the entry given up to make room (closed)
    Ptr replaced{};  // the entry that was under the key (not closed)
  };

  DeadlineMap(Clock& clock, Clock::Duration lifetime, std::size_t capacity, Closer close = {}, OnExpired onExpired = {})
      : m_clock(clock),
        m_lifetime(lifetime),
        m_capacity(capacity),
        m_close(std::move(close)),
        m_onExpired(std::move(onExpired)) {}
  ~DeadlineMap() {
    std::lock_guard lock(m_lock);
    for (auto& [key, slot] : m_slots) {
      if (slot.expiry) slot.expiry->Cancel();
    }
  }
  DeadlineMap(const DeadlineMap&) = delete;

  // Sets what runs for an entry its deadline removed; only before the first entry is stored (the
  // owner of the data installs it while the service is being put together).
  void SetOnExpired(OnExpired onExpired) { m_onExpired = std::move(onExpired); }
  DeadlineMap& operator=(const DeadlineMap&) = delete;

  // Stores entry under key with a deadline one lifetime from now. An entry already under the key is
  // replaced (its deadline goes with it; replacing is never growth and never counts against a
  // quota). A new key is refused when the client already holds its quota, or when the map is full
  // and the evictor (if any) picks nothing; the operator's never is.
  PutResult Put(const std::string& key, Ptr entry, const Admission& admission = {}) {
    PutResult result;
    std::vector<std::shared_ptr<Clock::Timer>> cancelled;
    Wake wake;
    {
      std::lock_guard lock(m_lock);
      auto it = m_slots.find(key);
      if (it != m_slots.end()) {
        Slot old = take(it);
        result.replaced = std::move(old.entry);
        cancelled.push_back(std::move(old.expiry));
      } else {
        if (m_byClient.Full(admission.client, admission.quota)) return {.refusal = DeadlineRefusal::ClientQuota};
        if (m_slots.size() >= m_capacity) {
          // The operator (no client) is refused by no cap: a full map still makes room when it
          // can, and otherwise grows past its capacity for the operator's entry.
          auto victim = pickVictim(admission.evict);
          if (victim == m_slots.end() && admission.caller != Caller::Operator) return {.refusal = DeadlineRefusal::Full};
          if (victim != m_slots.end()) {
            Slot old = take(victim);
            wake = closeLocked(*old.entry);
            result.evicted = std::move(old.entry);
            cancelled.push_back(std::move(old.expiry));
          }
        }
      }
      Slot& slot = m_slots[key];
      slot.entry = entry;
      slot.client = admission.client;
      slot.generation = ++m_generation;
      slot.expiry = m_clock.After(m_lifetime, [this, key, generation = slot.generation] { expire(key, generation); });
      m_byClient.Add(slot.client);
    }
    for (auto& timer : cancelled) {
      if (timer) timer->Cancel();
    }
    if (wake) wake();
    result.stored = std::move(entry);
    return result;
  }

  Ptr Load(const std::string& key) const {
    std::lock_guard lock(m_lock);
    auto it = m_slots.find(key);
    return it == m_slots.end() ? nullptr : it->second.entry;
  }

  // Takes the entry out without closing it (its channel goes with it). With which, only when the
  // key still holds that entry. Only the caller that removed the entry gets it back.
  Ptr Remove(const std::string& key, const Entry* which = nullptr) { return removeIf(key, which, false); }
  // Takes the entry out and closes it, in one step under the map's lock.
  Ptr RemoveAndClose(const std::string& key, const Entry* which = nullptr) { return removeIf(key, which, true); }

  std::size_t size() const {
    std::lock_guard lock(m_lock);
    return m_slots.size();
  }
  Clock::Duration lifetime() const { return m_lifetime; }
  std::size_t capacity() const { return m_capacity; }
  Clock::TimePoint Now() const { return m_clock.Now(); }
  // Whole seconds until deadline, truncated; 0 when past.
  std::int64_t SecondsUntil(Clock::TimePoint deadline) const {
    const Clock::Duration left = deadline - Now();
    if (left <= Clock::Duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }

 private:
  struct Slot {
    Ptr entry;
    std::string client;
    std::uint64_t generation = 0;
    std::shared_ptr<Clock::Timer> expiry;
  };
  using Slots = std::map<std::string, Slot>;

  // Under m_lock: takes the slot out, keeping the client counts right.
  Slot take(typename Slots::iterator it) {
    Slot removed = std::move(it->second);
    m_byClient.Remove(removed.client);
    m_slots.erase(it);
    return removed;
  }

  // Under m_lock.
  Wake closeLocked(const Entry& entry) { return m_close ? m_close(entry) : Wake{}; }

  // Under m_lock: the slot the evictor picks, or end().
  typename Slots::iterator pickVictim(const Evictor& evict) {
    if (!evict || m_slots.empty()) return m_slots.end();
    std::vector<typename Slots::iterator> order;
    std::vector<const Entry*> entries;
    order.reserve(m_slots.size());
    entries.reserve(m_slots.size());
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
      order.push_back(it);
      entries.push_back(it->second.entry.get());
    }
    const std::optional<std::size_t> picked = evict(std::span<const Entry* const>(entries));
    if (!picked || *picked >= order.size()) return m_slots.end();
    return order[*picked];
  }

  Ptr removeIf(const std::string& key, const Entry* which, bool close) {
    Slot removed;
    Wake wake;
    {
      std::lock_guard lock(m_lock);
      auto it = m_slots.find(key);
      if (it == m_slots.end() || (which != nullptr && it->second.entry.get() != which)) return nullptr;
      removed = take(it);
      if (close) wake = closeLocked(*removed.entry);
    }
    // Its deadline has nothing left to do.
    if (removed.expiry) removed.expiry->Cancel();
    if (wake) wake();
    return std::move(removed.entry);
  }

  void expire(const std::string& key, std::uint64_t generation) {
    Ptr removed;
    Wake wake;
    {
      std::lock_guard lock(m_lock);
      auto it = m_slots.find(key);
      // Only the entry this deadline was armed for; a newer one under the key keeps its own.
      if (it == m_slots.end() || it->second.generation != generation) return;
      removed = take(it).entry;
      wake = closeLocked(*removed);
    }
    if (wake) wake();
    if (m_onExpired) m_onExpired(*removed);
  }

  Clock& m_clock;
  const Clock::Duration m_lifetime;
  const std::size_t m_capacity;
  const Closer m_close;
  OnExpired m_onExpired;
  mutable std::mutex m_lock;
  Slots m_slots;
  ClientCounts m_byClient;
  std::uint64_t m_generation = 0;
};

}  // namespace orv42::web
