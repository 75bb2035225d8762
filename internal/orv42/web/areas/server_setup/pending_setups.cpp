// Pending server set-ups with their result channels and deadlines.
#include "internal/orv42/web/areas/server_setup/pending_setups.h"

#include <vector>

namespace orv42::web {

bool SetupChannel::Offer(std::shared_ptr<const core::ServerSetupResult> result) {
  Waiter waiter;
  {
    std::lock_guard lock(m_lock);
    if (m_closed || m_slot) return false;
    if (!m_waiter) {
      m_slot = std::move(result);
      return true;
    }
    waiter = std::move(m_waiter);
    m_waiter = nullptr;
    // Taken at once: the channel counts as having held it (a second offer finds it full).
    m_slot = result;
  }
  waiter(std::move(result));
  return true;
}

void SetupChannel::Close() {
  Waiter waiter;
  {
    std::lock_guard lock(m_lock);
    if (m_closed) return;
    m_closed = true;
    waiter = std::move(m_waiter);
    m_waiter = nullptr;
  }
  if (waiter) waiter(nullptr);
}

void SetupChannel::Wait(Waiter fn) {
  std::shared_ptr<const core::ServerSetupResult> ready;
  {
    std::lock_guard lock(m_lock);
    if (!m_slot && !m_closed) {
      m_waiter = std::move(fn);
      return;
    }
    ready = m_slot;
  }
  fn(std::move(ready));
}

void SetupChannel::Unwait() {
  std::lock_guard lock(m_lock);
  m_waiter = nullptr;
}

void CloseResultChannel(const PendingServerRegistration& entry) {
  std::shared_ptr<SetupChannel> channel;
  {
    std::lock_guard lock(entry.mu);
    channel = entry.ResultChan;
  }
  // Closed outside the entry's lock: the waiter it wakes may take that lock itself.
  if (channel) channel->Close();
}

PendingSetups::PendingSetups(Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                             std::function<void(const PendingServerRegistration&)> onExpired)
    : m_clock(clock), m_lifetime(lifetime), m_capacity(capacity), m_onExpired(std::move(onExpired)) {}

PendingSetups::~PendingSetups() {
  std::lock_guard lock(m_lock);
  for (auto& [code, slot] : m_entries) {
    if (slot.expiry) slot.expiry->Cancel();
  }
}

PendingSetups::Started PendingSetups::Start(std::string code, std::string address, std::string registrationToken,
                                            std::string client, std::size_t clientQuota) {
  auto entry = std::make_shared<PendingServerRegistration>();
  entry->Code = std::move(code);
  entry->Address = std::move(address);
  entry->CreatedAt = m_clock.Now();
  entry->ExpiresAt = entry->CreatedAt + m_lifetime;
  entry->LastPolled = entry->CreatedAt;
  entry->PollOrder = ++m_touches;
  entry->RegistrationToken = std::move(registrationToken);
  entry->Client = std::move(client);
  Started started;
  std::vector<Slot> gone;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(entry->Code);
    if (it == m_entries.end()) {
      if (m_byClient.Full(entry->Client, clientQuota)) return {nullptr, Refusal::ClientQuota, nullptr};
      if (m_entries.size() >= m_capacity) {
        auto victim = abandoned();
        if (victim == m_entries.end()) return {nullptr, Refusal::Full, nullptr};
        const std::string evictedCode = victim->first;
        gone.push_back(take(victim));
        started.evicted = gone.back().entry;
        if (m_evicted.insert(evictedCode).second) m_evictedOrder.push_back(evictedCode);
        while (m_evictedOrder.size() > m_capacity) {
          m_evicted.erase(m_evictedOrder.front());
          m_evictedOrder.pop_front();
        }
      }
    } else {
      gone.push_back(take(it));
    }
    Slot& slot = m_entries[entry->Code];
    slot.entry = entry;
    slot.expiry = m_clock.After(m_lifetime, [this, code = entry->Code, which = entry.get()] { expire(code, which); });
    m_byClient.Add(entry->Client);
    m_evicted.erase(entry->Code);
  }
  for (Slot& old : gone) {
    if (old.expiry) old.expiry->Cancel();
  }
  // An evicted set-up's waiting poll learns at once that the code is gone.
  if (started.evicted) CloseResultChannel(*started.evicted);
  started.entry = std::move(entry);
  return started;
}

PendingSetups::Slot PendingSetups::take(std::map<std::string, Slot>::iterator it) {
  Slot removed = std::move(it->second);
  if (removed.entry) m_byClient.Remove(removed.entry->Client);
  m_entries.erase(it);
  return removed;
}

std::map<std::string, PendingSetups::Slot>::iterator PendingSetups::abandoned() {
  const Clock::TimePoint now = m_clock.Now();
  auto oldest = m_entries.end();
  std::pair<Clock::TimePoint, std::uint64_t> oldestPoll{};
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    std::pair<Clock::TimePoint, std::uint64_t> polled;
    {
      std::lock_guard entryLock(it->second.entry->mu);
      polled = {it->second.entry->LastPolled, it->second.entry->PollOrder};
    }
    if (oldest == m_entries.end() || polled < oldestPoll) {
      oldest = it;
      oldestPoll = polled;
    }
  }
  if (oldest == m_entries.end() || now - oldestPoll.first < kAbandonedAfter) return m_entries.end();
  return oldest;
}

bool PendingSetups::WasEvicted(const std::string& code) const {
  std::lock_guard lock(m_lock);
  return m_evicted.contains(code);
}

void PendingSetups::Touch(const PendingServerRegistration& entry) const {
  const Clock::TimePoint now = m_clock.Now();
  const std::uint64_t order = ++m_touches;
  std::lock_guard lock(entry.mu);
  entry.LastPolled = now;
  entry.PollOrder = order;
}

bool PendingSetups::ClaimRegistrationToken(const PendingServerRegistration& entry) {
  std::lock_guard lock(entry.mu);
  if (entry.RegistrationUse != PendingServerRegistration::TokenUse::Free) return false;
  entry.RegistrationUse = PendingServerRegistration::TokenUse::InUse;
  return true;
}

void PendingSetups::ReleaseRegistrationToken(const PendingServerRegistration& entry, bool spent) {
  std::lock_guard lock(entry.mu);
  entry.RegistrationUse =
      spent ? PendingServerRegistration::TokenUse::Spent : PendingServerRegistration::TokenUse::Free;
}

std::shared_ptr<const PendingServerRegistration> PendingSetups::Load(const std::string& code) const {
  std::lock_guard lock(m_lock);
  auto it = m_entries.find(code);
  return it == m_entries.end() ? nullptr : it->second.entry;
}

void PendingSetups::Remove(const std::string& code, const PendingServerRegistration* which) {
  Slot removed;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(code);
    if (it == m_entries.end() || (which != nullptr && it->second.entry.get() != which)) return;
    removed = take(it);
  }
  if (removed.expiry) removed.expiry->Cancel();
}

void PendingSetups::RemoveAndClose(const std::string& code) {
  std::shared_ptr<const PendingServerRegistration> entry = Load(code);
  if (!entry) return;
  CloseResultChannel(*entry);
  Remove(code, entry.get());
}

std::int64_t PendingSetups::SecondsLeft(const PendingServerRegistration& entry) const {
  const Clock::Duration left = entry.ExpiresAt - Now();
  if (left <= Clock::Duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

std::size_t PendingSetups::size() const {
  std::lock_guard lock(m_lock);
  return m_entries.size();
}

void PendingSetups::expire(const std::string& code, const PendingServerRegistration* which) {
  std::shared_ptr<const PendingServerRegistration> removed;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(code);
    // Only the entry this deadline belongs to; a newer one under the same code keeps its own.
    if (it == m_entries.end() || it->second.entry.get() != which) return;
    removed = take(it).entry;
  }
  CloseResultChannel(*removed);
  if (m_onExpired) m_onExpired(*removed);
}

}  // namespace orv42::web
