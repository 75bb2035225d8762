// Pending server set-ups with their result channels and deadlines.
#include "internal/orv42/web/areas/server_setup/pending_setups.h"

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
  if (std::function<void()> wake = CloseDeferred()) wake();
}

std::function<void()> SetupChannel::CloseDeferred() {
  Waiter waiter;
  {
    std::lock_guard lock(m_lock);
    if (m_closed) return {};
    m_closed = true;
    waiter = std::move(m_waiter);
    m_waiter = nullptr;
  }
  if (!waiter) return {};
  return [waiter = std::move(waiter)] { waiter(nullptr); };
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

namespace {

// Closes the entry's channel, if it has one; the map calls this under its lock and wakes the
// waiting poll once the lock is released (the poll's answer takes the map's lock itself).
std::function<void()> closeResultChannel(const PendingServerRegistration& entry) {
  std::shared_ptr<SetupChannel> channel;
  {
    std::lock_guard lock(entry.mu);
    channel = entry.ResultChan;
  }
  return channel ? channel->CloseDeferred() : std::function<void()>{};
}

}  // namespace

PendingSetups::PendingSetups(Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                             std::function<void(const PendingServerRegistration&)> onExpired)
    : m_map(clock, lifetime, capacity, closeResultChannel, std::move(onExpired)) {}

PendingSetups::Started PendingSetups::Start(std::string code, std::string address, std::string registrationToken,
                                            std::string client, std::size_t clientQuota, Caller caller) {
  auto entry = std::make_shared<PendingServerRegistration>();
  entry->Code = std::move(code);
  entry->Address = std::move(address);
  entry->CreatedAt = m_map.Now();
  entry->ExpiresAt = entry->CreatedAt + m_map.lifetime();
  entry->LastPolled = entry->CreatedAt;
  entry->PollOrder = ++m_touches;
  entry->RegistrationToken = std::move(registrationToken);
  entry->Client = std::move(client);
  DeadlineMap<PendingServerRegistration>::PutResult put = m_map.Put(
      entry->Code, entry,
      {.client = entry->Client,
       .quota = clientQuota,
       .evict = [this](std::span<const PendingServerRegistration* const> entries) { return evictAbandoned(entries); },
       .caller = caller});
  if (!put.stored) return {nullptr, put.refusal, nullptr};
  {
    std::lock_guard lock(m_evictedLock);
    m_evicted.erase(entry->Code);
  }
  return {std::move(put.stored), Refusal::None, std::move(put.evicted)};
}

std::optional<std::size_t> PendingSetups::evictAbandoned(std::span<const PendingServerRegistration* const> entries) {
  const Clock::TimePoint now = m_map.Now();
  std::optional<std::size_t> oldest;
  std::pair<Clock::TimePoint, std::uint64_t> oldestPoll{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::pair<Clock::TimePoint, std::uint64_t> polled;
    {
      std::lock_guard entryLock(entries[i]->mu);
      if (entries[i]->SupersedePoll) continue;  // a poll is waiting on it: the set-up is alive
      polled = {entries[i]->LastPolled, entries[i]->PollOrder};
    }
    if (!oldest || polled < oldestPoll) {
      oldest = i;
      oldestPoll = polled;
    }
  }
  if (!oldest || now - oldestPoll.first < kAbandonedAfter) return std::nullopt;
  // Remembered in the same critical section that evicts it: a poll that misses the entry already
  // finds it here.
  const std::string& code = entries[*oldest]->Code;
  std::lock_guard lock(m_evictedLock);
  if (m_evicted.insert(code).second) m_evictedOrder.push_back(code);
  while (m_evictedOrder.size() > m_map.capacity()) {
    m_evicted.erase(m_evictedOrder.front());
    m_evictedOrder.pop_front();
  }
  return oldest;
}

bool PendingSetups::WasEvicted(const std::string& code) const {
  std::lock_guard lock(m_evictedLock);
  return m_evicted.contains(code);
}

void PendingSetups::Touch(const PendingServerRegistration& entry) const {
  const Clock::TimePoint now = m_map.Now();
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
  return m_map.Load(code);
}

void PendingSetups::Remove(const std::string& code, const PendingServerRegistration* which) {
  m_map.Remove(code, which);
}

void PendingSetups::RemoveAndClose(const std::string& code) { m_map.RemoveAndClose(code); }

PendingSetups::Offered PendingSetups::OfferResult(const std::string& code,
                                                  std::shared_ptr<const core::ServerSetupResult> result) {
  std::shared_ptr<const PendingServerRegistration> entry = m_map.Load(code);
  if (!entry) return Offered::NoSetup;
  // Offered outside the entry's lock: a waiting poll answers on this thread and takes that lock.
  std::shared_ptr<SetupChannel> channel;
  {
    std::lock_guard lock(entry->mu);
    channel = entry->ResultChan;
  }
  if (!channel) return Offered::NoPoll;
  if (channel->Offer(result)) return Offered::Delivered;
  // The channel already held a result: the newest one goes into a channel of its own.
  auto fresh = std::make_shared<SetupChannel>();
  fresh->Offer(std::move(result));
  {
    std::lock_guard lock(entry->mu);
    entry->ResultChan = std::move(fresh);
  }
  return Offered::Replaced;
}

}  // namespace orv42::web
