// Pending authentications with their one-slot result queues and expiry deadlines.
#include "internal/orv42/web/areas/login_approval/pending_auths.h"

#include <algorithm>
#include <array>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

// The slot holds one outcome, so the first offer wins: a second is refused until Take empties the
// slot, and every offer is refused after Close.
bool ResultQueue::Offer(AuthResult result) {
  std::lock_guard lock(m_lock);
  if (m_closed || m_slot) return false;
  m_slot = std::move(result);
  return true;
}

// Moving out of an optional leaves it engaged, so without the reset the next Offer would be
// refused and the next Take would return a hollow result.
std::optional<AuthResult> ResultQueue::Take() {
  std::lock_guard lock(m_lock);
  std::optional<AuthResult> out = std::move(m_slot);
  m_slot.reset();
  return out;
}

// Closing only stops later offers; an outcome already in the slot can still be taken.
void ResultQueue::Close() {
  std::lock_guard lock(m_lock);
  m_closed = true;
}

PendingAuths::PendingAuths(Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                           std::function<void(const PendingAuth&)> onExpired)
    : m_map(
          clock, lifetime, capacity,
          [](const PendingAuth& gone) {
            // A thread may still hold the entry after it leaves the map. Closing its queue makes
            // that thread's Offer fail instead of storing an outcome no poll can reach.
            gone.ResultChan->Close();
            return DeadlineMap<PendingAuth>::Wake{};
          },
          std::move(onExpired)) {}

support::Result<AuthStore::Started> PendingAuths::Start(const NewLogin& login) {
  auto entry = std::make_shared<PendingAuth>();
  entry->Code = login.code;
  entry->Username = login.username;
  entry->ServerAddr = login.serverAddr;
  entry->ServerID = login.serverID;
  entry->CreatedAt = m_map.Now();
  entry->ExpiresAt = entry->CreatedAt + m_map.lifetime();
  entry->ResultChan = std::make_shared<ResultQueue>();
  entry->CallbackURL = login.callbackURL;
  entry->Client = login.client;
  DeadlineMap<PendingAuth>::PutResult put =
      m_map.Put(entry->Code, entry, {.client = entry->Client, .quota = login.clientQuota, .caller = login.caller});
  if (put.refusal == DeadlineRefusal::ClientQuota) return Started::ClientQuota;
  // Any refusal other than the client's quota is reported as Full.
  if (!put.stored) return Started::Full;
  return Started::Ok;
}

support::Result<std::optional<PendingLogin>> PendingAuths::Load(const std::string& code) {
  std::shared_ptr<const PendingAuth> entry = m_map.Load(code);
  if (!entry) return std::optional<PendingLogin>();
  // This is a copy, so later changes to the entry don't reach it. Milliseconds round up: 0.2 ms
  // left gives 1, and 0 means the deadline has come. Expired needs a time past the deadline, not
  // equal to it. The failure count is capped because simultaneous failures can push the counter
  // beyond the limit.
  return PendingLogin{.Code = entry->Code,
                      .Username = entry->Username,
                      .ServerAddr = entry->ServerAddr,
                      .ServerID = entry->ServerID,
                      .CallbackURL = entry->CallbackURL,
                      .SecondsLeft = m_map.SecondsUntil(entry->ExpiresAt),
                      .MillisecondsLeft = std::max<std::int64_t>(
                          0, std::chrono::ceil<std::chrono::milliseconds>(entry->ExpiresAt - m_map.Now()).count()),
                      .Expired = m_map.Now() > entry->ExpiresAt,
                      .Verified = entry->Verified.load(),
                      .FailedApprovals = std::min(entry->FailedApprovals.load(), kMaxFailedApprovals)};
}

support::Result<bool> PendingAuths::Remove(const std::string& code) { return m_map.RemoveAndClose(code) != nullptr; }

support::Result<bool> PendingAuths::BeginCallback(const std::string& code, const AuthResult*) {
  std::shared_ptr<const PendingAuth> entry = m_map.Load(code);
  // The exchange returns the old flag, so of several simultaneous callers one gets true and must
  // later call EndCallback. False means either a callback in flight or no such login.
  return entry && !entry->CallbackInFlight.exchange(true);
}

support::Status PendingAuths::EndCallback(const std::string& code) {
  if (std::shared_ptr<const PendingAuth> entry = m_map.Load(code)) entry->CallbackInFlight.store(false);
  return {};
}

support::Result<bool> PendingAuths::OfferResult(const std::string& code, const AuthResult& result) {
  std::shared_ptr<const PendingAuth> entry = m_map.Load(code);
  return entry && entry->ResultChan->Offer(result);
}

// Empty means either no outcome yet or no such login; Load tells the two apart.
support::Result<std::optional<AuthResult>> PendingAuths::TakeResult(const std::string& code) {
  std::shared_ptr<const PendingAuth> entry = m_map.Load(code);
  if (!entry) return std::optional<AuthResult>();
  std::optional<AuthResult> outcome = entry->ResultChan->Take();
  // The outcome goes with the login: only the poll that took it answers "approved".
  if (outcome) m_map.Remove(code, entry.get());
  return outcome;
}

support::Result<FailedApproval> PendingAuths::CountFailedApproval(const std::string& code) {
  std::shared_ptr<const PendingAuth> entry = m_map.Load(code);
  if (!entry) return FailedApproval{};
  // Adding atomically gives each simultaneous failure its own number. With a limit of 5, the
  // second failure reads 1, becomes 2 and leaves 3 tries.
  const int failed = entry->FailedApprovals.fetch_add(1) + 1;
  if (failed < kMaxFailedApprovals) return FailedApproval{.TriesLeft = kMaxFailedApprovals - failed};
  return FailedApproval{.Cancelled = m_map.RemoveAndClose(code, entry.get()) != nullptr};
}

support::Status PendingAuths::MarkVerified(const std::string& code) {
  if (std::shared_ptr<const PendingAuth> entry = m_map.Load(code)) entry->Verified.store(true);
  return {};
}

support::Result<bool> PendingAuths::FirstUseOfRequestId(const std::string& id, std::chrono::seconds window) {
  const auto now = std::chrono::steady_clock::now();
  // One lock spans the sweep and the insert, so two requests with the same ID can't both count as
  // first.
  std::lock_guard lock(m_seenLock);
  // Only requests whose signature verified are remembered: their number is that of real requests.
  std::erase_if(m_seen, [now](const auto& seen) { return seen.second <= now; });
  // An ID already present keeps its first deadline, so repeats don't extend it. With a 60-second
  // window, a repeat at 59 seconds returns false; at 60 the sweep has dropped the ID and it counts
  // as new.
  return m_seen.emplace(id, now + window).second;
}

}  // namespace orv42::web
