// Pending server set-ups with their result channels and deadlines.
#include "internal/orv42/web/pending_setups.h"

namespace orv42::web {

// Fills the slot at most once. With no waiter armed, the result stays in m_slot until Wait picks
// it up; otherwise it goes straight to the waiter that Wait stored.
bool SetupChannel::Offer(std::shared_ptr<const ServerSetupResult> result) {
  Waiter waiter;
  {
    std::lock_guard lock(m_lock);
    if (m_closed || m_slot) return false;
    if (!m_waiter) {
      m_slot = std::move(result);
      return true;
    }
    waiter = std::move(m_waiter);
    // A moved-from std::function has no specified value, so it is cleared explicitly; otherwise
    // Close could find a waiter here and call it a second time.
    m_waiter = nullptr;
    // Taken at once: the channel counts as having held it (a second offer finds it full).
    m_slot = result;
  }
  // Called after the lock is released: m_lock is not recursive, so a waiter that calls Wait or
  // Unwait on this channel would deadlock under it.
  waiter(std::move(result));
  return true;
}

// Leaves m_slot alone, so a result offered earlier still reaches a later Wait. A waiter is only
// armed while the slot is empty, hence the null it gets here.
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
  std::shared_ptr<const ServerSetupResult> ready;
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

// Has no effect on a waiter that Offer or Close has already taken out; that one may still run
// after this returns.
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

std::shared_ptr<const PendingServerRegistration> PendingSetups::Start(std::string code, std::string address,
                                                                      std::string registrationToken) {
  auto entry = std::make_shared<PendingServerRegistration>();
  entry->Code = std::move(code);
  entry->Address = std::move(address);
  entry->CreatedAt = m_clock.Now();
  entry->ExpiresAt = entry->CreatedAt + m_lifetime;
  entry->RegistrationToken = std::move(registrationToken);
  std::shared_ptr<Clock::Timer> replacedTimer;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(entry->Code);
    // Capacity limits codes, not calls: at 10000 of 10000 entries a new code gets nullptr, while a
    // code already present still has its entry replaced.
    if (it == m_entries.end() && m_entries.size() >= m_capacity) return nullptr;
    Slot& slot = m_entries[entry->Code];
    replacedTimer = std::move(slot.expiry);
    slot.entry = entry;
    // expire takes m_lock too, so it cannot look up this code before entry and timer are both in
    // place. It only compares the raw pointer and never dereferences it.
    slot.expiry = m_clock.After(m_lifetime, [this, code = entry->Code, which = entry.get()] { expire(code, which); });
  }
  // If the old timer fires before this cancel, expire finds a different entry pointer and leaves
  // the new one alone.
  if (replacedTimer) replacedTimer->Cancel();
  return entry;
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
    removed = std::move(it->second);
    m_entries.erase(it);
  }
  if (removed.expiry) removed.expiry->Cancel();
}

// Passing the loaded pointer to Remove spares an entry that Start put under the same code in the
// meantime.
void PendingSetups::RemoveAndClose(const std::string& code) {
  std::shared_ptr<const PendingServerRegistration> entry = Load(code);
  if (!entry) return;
  CloseResultChannel(*entry);
  Remove(code, entry.get());
}

// Rounds down: 1900 ms left gives 1, 400 ms gives 0, and a passed deadline also gives 0 rather
// than a negative number.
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
    removed = std::move(it->second.entry);
    m_entries.erase(it);
  }
  CloseResultChannel(*removed);
  if (m_onExpired) m_onExpired(*removed);
}

}  // namespace orv42::web
