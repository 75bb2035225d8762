// Pending authentications with their one-slot result queues and expiry deadlines.
#include "internal/orv42/web/areas/login_approval/pending_auths.h"

#include <array>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

bool ResultQueue::Offer(AuthResult result) {
  std::lock_guard lock(m_lock);
  if (m_closed || m_slot) return false;
  m_slot = std::move(result);
  return true;
}

std::optional<AuthResult> ResultQueue::Take() {
  std::lock_guard lock(m_lock);
  std::optional<AuthResult> out = std::move(m_slot);
  m_slot.reset();
  return out;
}

void ResultQueue::Close() {
  std::lock_guard lock(m_lock);
  m_closed = true;
}

PendingAuths::PendingAuths(Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                           std::function<void(const PendingAuth&)> onExpired)
    : m_clock(clock), m_lifetime(lifetime), m_capacity(capacity), m_onExpired(std::move(onExpired)) {}

PendingAuths::~PendingAuths() {
  std::lock_guard lock(m_lock);
  for (auto& [code, slot] : m_entries) {
    if (slot.expiry) slot.expiry->Cancel();
  }
}

std::shared_ptr<const PendingAuth> PendingAuths::Start(std::string code, std::string username, std::string serverAddr,
                                                       std::string serverID, std::string callbackURL,
                                                       std::string client, std::size_t clientQuota, bool* overQuota) {
  auto entry = std::make_shared<PendingAuth>();
  entry->Code = std::move(code);
  entry->Username = std::move(username);
  entry->ServerAddr = std::move(serverAddr);
  entry->ServerID = std::move(serverID);
  entry->CreatedAt = m_clock.Now();
  entry->ExpiresAt = entry->CreatedAt + m_lifetime;
  entry->ResultChan = std::make_shared<ResultQueue>();
  entry->CallbackURL = std::move(callbackURL);
  entry->Client = std::move(client);
  std::shared_ptr<Clock::Timer> replacedTimer;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(entry->Code);
    if (it == m_entries.end()) {
      if (m_byClient.Full(entry->Client, clientQuota)) {
        if (overQuota) *overQuota = true;
        return nullptr;
      }
      if (m_entries.size() >= m_capacity) return nullptr;
    } else {
      replacedTimer = take(it).expiry;
    }
    Slot& slot = m_entries[entry->Code];
    slot.entry = entry;
    slot.expiry = m_clock.After(m_lifetime, [this, code = entry->Code, which = entry.get()] { expire(code, which); });
    m_byClient.Add(entry->Client);
  }
  if (replacedTimer) replacedTimer->Cancel();
  return entry;
}

PendingAuths::Slot PendingAuths::take(std::map<std::string, Slot>::iterator it) {
  Slot removed = std::move(it->second);
  if (removed.entry) m_byClient.Remove(removed.entry->Client);
  m_entries.erase(it);
  return removed;
}

std::shared_ptr<const PendingAuth> PendingAuths::Load(const std::string& code) const {
  std::lock_guard lock(m_lock);
  auto it = m_entries.find(code);
  return it == m_entries.end() ? nullptr : it->second.entry;
}

std::shared_ptr<const PendingAuth> PendingAuths::Remove(const std::string& code) {
  Slot removed;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(code);
    if (it == m_entries.end()) return nullptr;
    removed = take(it);
  }
  // Its deadline has nothing left to do.
  if (removed.expiry) removed.expiry->Cancel();
  return removed.entry;
}

std::shared_ptr<const PendingAuth> PendingAuths::RemoveAndClose(const std::string& code) {
  std::shared_ptr<const PendingAuth> removed = Remove(code);
  if (removed) removed->ResultChan->Close();
  return removed;
}

std::int64_t PendingAuths::SecondsLeft(const PendingAuth& entry) const {
  const Clock::Duration left = entry.ExpiresAt - Now();
  if (left <= Clock::Duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

std::size_t PendingAuths::size() const {
  std::lock_guard lock(m_lock);
  return m_entries.size();
}

void PendingAuths::expire(const std::string& code, const PendingAuth* which) {
  std::shared_ptr<const PendingAuth> removed;
  {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(code);
    // Only the entry this deadline belongs to; a newer one under the same code keeps its own.
    if (it == m_entries.end() || it->second.entry.get() != which) return;
    removed = take(it).entry;
  }
  removed->ResultChan->Close();
  if (m_onExpired) m_onExpired(*removed);
}

support::Result<std::string> generateAuthCode() {
  std::array<std::uint8_t, 32> bytes{};
  TRY(crypto::RandomBytes(bytes));
  return support::HexEncode(bytes);
}

}  // namespace orv42::web
