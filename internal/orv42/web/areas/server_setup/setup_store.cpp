// The set-ups of this process: PendingSetups behind the set-up store's calls, and the long poll on a
// result channel of its own.
#include "internal/orv42/web/areas/server_setup/setup_store.h"

#include <atomic>
#include <mutex>

#include "internal/orv42/crypto/wipe.h"

namespace orv42::web {

namespace {

// Puts the set-up store's calls on top of PendingSetups and turns its entries into plain values:
// snapshots, outcomes and evicted codes. A long poll looks up its entry, installs a fresh channel
// and a timer, and hands back a function that ends the wait early. Result, timeout, newer poll and
// early end race for one shared flag, and the winner alone cleans up and calls done.
SetupSnapshot snapshotOf(const PendingSetups& pending, const PendingServerRegistration& entry) {
  SetupSnapshot s{.Code = entry.Code, .Address = entry.Address, .RegistrationToken = entry.RegistrationToken};
  const Clock::Duration left = entry.ExpiresAt - pending.Now();
  // The cast drops fractions: 1,999 microseconds left gives 1. Past the deadline the count is zero
  // or negative, so Expired is set separately.
  s.MillisecondsLeft = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  s.Expired = pending.Expired(entry);
  std::lock_guard lock(entry.mu);
  s.TokenSpent = entry.RegistrationUse == PendingServerRegistration::TokenUse::Spent;
  return s;
}

PollOutcome outcome(PollOutcome::Kind kind) { return PollOutcome{.kind = kind}; }

}  // namespace

support::Result<SetupStore::Started> LocalSetups::Start(const std::string& code, const std::string& address,
                                                        const std::string& registrationToken, const std::string& client,
                                                        std::size_t clientQuota, Caller caller) {
  PendingSetups::Started started = m_pending.Start(code, address, registrationToken, client, clientQuota, caller);
  Started out{.refusal = started.refusal};
  if (started.evicted) out.evictedCode = started.evicted->Code;
  return out;
}

support::Result<std::optional<SetupSnapshot>> LocalSetups::Load(const std::string& code) {
  std::shared_ptr<const PendingServerRegistration> entry = m_pending.Load(code);
  // An unknown code is a successful result holding an empty optional, not an error.
  if (!entry) return std::optional<SetupSnapshot>();
  return std::optional<SetupSnapshot>(snapshotOf(m_pending, *entry));
}

support::Status LocalSetups::RemoveAndClose(const std::string& code) {
  m_pending.RemoveAndClose(code);
  return {};
}

support::Result<bool> LocalSetups::ClaimRegistrationToken(const std::string& code, const std::string& token) {
  std::shared_ptr<const PendingServerRegistration> entry = m_pending.Load(code);
  // A missing entry, an expired one and a wrong token all give the same false, and the token is
  // compared in constant time. Only after these checks is the entry's claim attempted.
  if (!entry || m_pending.Expired(*entry) || !crypto::ConstantTimeEquals(entry->RegistrationToken, token)) return false;
  return PendingSetups::ClaimRegistrationToken(*entry);
}

void LocalSetups::ReleaseRegistrationToken(const std::string& code, bool spent) {
  if (std::shared_ptr<const PendingServerRegistration> entry = m_pending.Load(code)) {
    PendingSetups::ReleaseRegistrationToken(*entry, spent);
  }
}

support::Result<SetupStore::Offered> LocalSetups::OfferResult(const std::string& code,
                                                              const core::ServerSetupResult& result) {
  // The result is copied into shared ownership, so it can outlive the caller's reference.
  return m_pending.OfferResult(code, std::make_shared<const core::ServerSetupResult>(result));
}

std::function<bool()> LocalSetups::Poll(const std::string& code, Clock::Duration wait, PollDone done) {
  std::shared_ptr<const PendingServerRegistration> entry = m_pending.Load(code);
  if (!entry) {
    // Here done runs before Poll returns, and the returned function reports false because no wait
    // is left to end.
    done(outcome(m_pending.WasEvicted(code) ? PollOutcome::Kind::Expired : PollOutcome::Kind::NotFound));
    return [] { return false; };
  }
  if (m_pending.Expired(*entry)) {
    m_pending.RemoveAndClose(code);
    done(outcome(PollOutcome::Kind::Expired));
    return [] { return false; };
  }
  m_pending.Touch(*entry);
  auto channel = std::make_shared<SetupChannel>();
  // Whichever comes first answers: the result (or the channel's closing), the end of the wait, a
  // newer poll on the same code, or the service needing this connection for another client.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // These slots are shared because giveUp is built before the timer and the poll number exist;
  // both are filled in later and seen by every copy.
  auto timer = std::make_shared<std::shared_ptr<Clock::Timer>>();
  auto timerLock = std::make_shared<std::mutex>();
  auto pollID = std::make_shared<std::uint64_t>(0);
  auto giveUp = [entry, channel, answered, timer, timerLock, pollID, done](bool closeConnection, bool timedOut) {
    if (answered->exchange(true)) return false;
    channel->Unwait();
    {
      std::lock_guard lock(*timerLock);
      if (*timer) (*timer)->Cancel();
    }
    std::function<void()> own;
    {
      std::lock_guard lock(entry->mu);
      // A newer poll may have installed its own channel and callback by now, so each is cleared
      // only if still this poll's. Clearing SupersedePoll also breaks a cycle, since that callback
      // holds the entry that stores it.
      if (entry->ResultChan == channel) entry->ResultChan.reset();
      if (entry->PollID == *pollID) own = std::exchange(entry->SupersedePoll, nullptr);
    }
    done(PollOutcome{.kind = PollOutcome::Kind::Pending, .closeConnection = closeConnection, .timedOut = timedOut});
    return true;
  };
  std::function<void()> superseded;
  {
    // An earlier poll on this code is answered at once: only the newest poll waits.
    std::lock_guard lock(entry->mu);
    entry->ResultChan = channel;
    *pollID = ++entry->PollID;
    // The number moves first: if the older poll has 4 and this one takes 5, the older giveUp sees
    // a mismatch and leaves the new callback alone. It is called after the block because it locks
    // entry->mu itself.
    superseded = std::exchange(entry->SupersedePoll, [giveUp] { giveUp(false, false); });
  }
  if (superseded) superseded();
  {
    std::lock_guard lock(*timerLock);
    *timer = m_clock.After(wait, [giveUp] { giveUp(false, true); });
  }
  channel->Wait([this, entry, answered, timer, timerLock, code, pollID,
                 done](std::shared_ptr<const core::ServerSetupResult> result) {
    if (answered->exchange(true)) return;
    {
      std::lock_guard lock(*timerLock);
      if (*timer) (*timer)->Cancel();
    }
    std::function<void()> own;
    {
      std::lock_guard lock(entry->mu);
      if (entry->PollID == *pollID) own = std::exchange(entry->SupersedePoll, nullptr);
    }
    // The set-up is removed before done reports the result; a null result is reported as the JSON
    // text null.
    m_pending.Remove(code, entry.get());
    done(PollOutcome{.kind = PollOutcome::Kind::Result, .resultJSON = result ? result->ToJSON() : std::string("null")});
  });
  // True means this call ended the wait and asked for the connection to close; false means the
  // poll was already answered.
  return [giveUp] { return giveUp(true, false); };
}

}  // namespace orv42::web
