// Pending server set-ups in the shared store: the callers of the scripts (setup_*.lua beside this
// file), the news channel and the waiting polls.
#include "internal/orv42/web/areas/server_setup/redis_setups.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/store/key_schema.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/log.h"
#include "orv42_web_lua/setup_claim.h"
#include "orv42_web_lua/setup_offer.h"
#include "orv42_web_lua/setup_poll.h"
#include "orv42_web_lua/setup_release.h"
#include "orv42_web_lua/setup_remove.h"
#include "orv42_web_lua/setup_remove_expired.h"
#include "orv42_web_lua/setup_start.h"
#include "orv42_web_lua/setup_take.h"
#include "orv42_web_lua/setup_unpoll.h"

namespace orv42::web {

namespace {

using store::RedisReply;

namespace keys = store::keys;

// The keys of a script that may remove the set-up: the indexes it leaves and its own keys.
template <class Keys>
Keys removalKeys(const std::string& code) {
  // The remove, remove-expired, take and poll scripts name these five keys alike, so one template
  // fills the key struct of each. A further field in one of those structs would keep its default
  // here, with no compile error.
  Keys k;
  k.setups = std::string(keys::kSetups);
  k.polled = std::string(keys::kSetupsPolled);
  k.per_client = std::string(keys::kSetupsPerClient);
  k.setup = keys::Setup(code);
  k.result = keys::SetupResult(code);
  return k;
}

// Six random bytes in hex: poll IDs of replicas never meet (the counter after it makes them unique
// within one).
std::string replicaTag() {
  // When the random source fails, the low 48 bits of the steady clock fill the tag, lowest byte
  // first, so IDs still differ between replicas whose clocks read differently.
  std::array<std::uint8_t, 6> bytes{};
  if (!crypto::RandomBytes(bytes)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  return support::HexEncode(bytes);
}

PollOutcome outcome(PollOutcome::Kind kind) { return PollOutcome{.kind = kind}; }

// A reply shorter than expected reads as an empty word, so callers can ask for the optional second
// word without checking the length first.
std::string word(const RedisReply& r, std::size_t i) {
  return i < r.elements.size() ? r.elements[i].text : std::string();
}

}  // namespace

// One long poll on this replica. The table in m_waiters owns it until answer() takes it out; the
// give-up closure holds it weakly. The polling thread, the timer and the subscriber may all reach
// it at once, hence the flag and the two small locks.
struct RedisSetups::Waiter {
  std::string code{};
  std::string id{};  // this replica's key for it
  PollDone done{};
  // Whoever sets this first gives the answer; the poll's done callback runs once however many of
  // timer, news and caller arrive together.
  std::atomic<bool> answered{false};
  std::mutex timerLock;
  std::shared_ptr<Clock::Timer> timer{};
  // The poll's number among the set-up's polls, once its script has answered (0 before), and the
  // news that came before it: the highest poll number announced, and whether a result was.
  std::mutex newsLock;
  std::int64_t number = 0;
  std::int64_t newestAnnounced = 0;
  bool resultAnnounced = false;

  // Takes newsLock, which is not recursive, so it must not be called with that lock held.
  std::int64_t Number() {
    std::lock_guard lock(newsLock);
    return number;
  }
};

// Two clocks serve different ends: m_clock times the waits of polls, while m_nowMs gives the
// wall-clock milliseconds in which deadlines are stored and compared, because every replica has to
// read them alike.
RedisSetups::RedisSetups(store::RedisPool& pool, Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                         std::function<std::int64_t()> nowMs)
    : m_pool(pool),
      m_clock(clock),
      m_lifetime(lifetime),
      m_capacity(capacity),
      m_nowMs(nowMs ? std::move(nowMs) : store::WallClockMilliseconds),
      // Channels are one namespace for all of the server's databases: the database is part of the name.
      m_channelPrefix(keys::SetupChannelPrefix(pool.address().db)),
      m_replica(replicaTag()) {}

// The subscriber goes first because its callbacks reach the waiter table and post to the side
// queue; with the queue stopped first, late news would still be posting to it.
RedisSetups::~RedisSetups() {
  m_subscriber.reset();
  m_aside.Stop();
}

support::Status RedisSetups::Listen(std::chrono::milliseconds wait) {
  // One pattern covers every code, so a new poll needs no subscription of its own. The callbacks
  // hold a bare this, which is why the destructor drops the subscriber before the other members
  // go.
  m_subscriber = std::make_unique<store::RedisSubscriber>(
      m_pool.address(), std::vector<std::string>{}, std::vector<std::string>{m_channelPrefix + "*"},
      [this](const std::string& channel, const std::string& message) { onMessage(channel, message); },
      [this] { onResubscribed(); });
  return m_subscriber->Start(wait);
}

std::string RedisSetups::key(const std::string& code) const { return keys::Setup(code); }
std::string RedisSetups::resultKey(const std::string& code) const { return keys::SetupResult(code); }
// onMessage() cuts the same prefix off again to get the code back, so the two must change
// together.
std::string RedisSetups::channel(const std::string& code) const { return m_channelPrefix + code; }

support::Result<SetupStore::Started> RedisSetups::Start(const std::string& code, const std::string& address,
                                                        const std::string& registrationToken, const std::string& client,
                                                        std::size_t clientQuota, Caller caller) {
  // The time is read once, so the deadline is exactly one lifetime after the start the script is
  // given.
  const std::int64_t t = now();
  const std::int64_t life = store::Milliseconds(m_lifetime);
  lua::SetupStart call;
  // Which set-up gets evicted is known only from the reply, so its keys cannot be named here; the
  // key prefixes are passed instead.
  call.keys = {.setups = std::string(keys::kSetups),
               .polled = std::string(keys::kSetupsPolled),
               .per_client = std::string(keys::kSetupsPerClient),
               .evicted = std::string(keys::kSetupsEvicted),
               .setup = key(code),
               .setup_prefix = std::string(keys::kSetupPrefix),
               .result_prefix = std::string(keys::kSetupResultPrefix)};
  // Numbers travel as decimal text in milliseconds: a 24-hour lifetime makes the deadline t +
  // 86400000, and the 60-second abandonment limit is sent as 60000. The key's life is longer than
  // the deadline by the cleanup grace, so a set-up just past its deadline can still be found and
  // reported as expired.
  call.args = {.code = code,
               .addr = address,
               .token = registrationToken,
               .client = client,
               .quota = std::to_string(clientQuota),
               .capacity = std::to_string(m_capacity),
               .now = std::to_string(t),
               .deadline = std::to_string(t + life),
               .key_life = std::to_string(life + store::Milliseconds(keys::kCleanupGrace)),
               .abandoned_after = std::to_string(store::Milliseconds(PendingSetups::kAbandonedAfter)),
               .channel_prefix = m_channelPrefix,
               .by_operator = caller == Caller::Operator ? "1" : "0"};
  TRY_ASSIGN(RedisReply r, m_pool.Run(call));
  const std::string status = word(r, 0);
  // Refusals are ordinary values; an error means the store call itself failed.
  if (status == "quota") return Started{.refusal = Refusal::ClientQuota};
  if (status == "full") return Started{.refusal = Refusal::Full};
  return Started{.evictedCode = word(r, 1)};
}

support::Result<std::optional<SetupSnapshot>> RedisSetups::Load(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HMGET", key(code), "addr", "token", "exp", "use"}));
  // HMGET answers in the order asked and gives nil for a missing field, so a set-up that does not
  // exist shows as a nil address.
  if (r.elements.size() != 4 || r.elements[0].IsNil()) return std::optional<SetupSnapshot>();
  // With a deadline of 5000, a load at 5000 has 0 milliseconds left and is not expired; at 5001
  // the difference is -1, which is reported as 0 left and expired. A token that is merely held by
  // a running registration does not count as spent.
  const std::int64_t left = r.elements[2].Number() - now();
  return std::optional<SetupSnapshot>(SetupSnapshot{.Code = code,
                                                    .Address = r.elements[0].text,
                                                    .RegistrationToken = r.elements[1].text,
                                                    .MillisecondsLeft = left > 0 ? left : 0,
                                                    .Expired = left < 0,
                                                    .TokenSpent = r.elements[3].text == "spent"});
}

support::Result<bool> RedisSetups::WasEvicted(const std::string& code) {
  // ZSCORE is nil for a code that is not in the set; the score itself is not needed.
  TRY_ASSIGN(RedisReply r, m_pool.Command({"ZSCORE", std::string(keys::kSetupsEvicted), code}));
  return !r.IsNil();
}

support::Status RedisSetups::RemoveAndClose(const std::string& code) {
  // The waiters are not answered directly, not even those on this replica: the news goes out on
  // the set-up's channel and heard() turns "closed" into a null result. The script's reply is
  // ignored, so the caller is not told whether there was anything to remove.
  TRY(m_pool.Run(lua::SetupRemove{.keys = removalKeys<lua::SetupRemove::Keys>(code),
                                  .args = {.code = code, .channel = channel(code)}}));
  return {};
}

support::Result<bool> RedisSetups::RemoveIfExpired(const std::string& code) {
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(lua::SetupRemoveExpired{.keys = removalKeys<lua::SetupRemoveExpired::Keys>(code),
                                                .args = {.code = code, .now = std::to_string(now()), .channel = channel(code)}}));
  return r.integer == 1;
}

support::Result<bool> RedisSetups::ClaimRegistrationToken(const std::string& code, const std::string& token) {
  // The hold is stored as a moment, not a duration: claimed at 1000000, it runs until 1300000,
  // five minutes later. Any reply but 1 becomes false, so the caller cannot tell the reasons for a
  // refusal apart.
  const std::int64_t t = now();
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(lua::SetupClaim{.keys = {.setup = key(code)},
                                        .args = {.token = token,
                                                 .now = std::to_string(t),
                                                 .hold_until = std::to_string(t + store::Milliseconds(kTokenHold))}}));
  return r.integer == 1;
}

void RedisSetups::ReleaseRegistrationToken(const std::string& code, bool spent) {
  // A release that cannot reach the store leaves the hold to run out by itself.
  (void)m_pool.Run(lua::SetupRelease{.keys = {.setup = key(code)}, .args = {.use = spent ? "spent" : "free"}});
}

support::Result<SetupStore::Offered> RedisSetups::OfferResult(const std::string& code,
                                                              const core::ServerSetupResult& result) {
  // The result is kept under its own key, with a life of one full lifetime counted from the offer.
  // The waiting poll may be on another replica, so it learns of the result through the channel and
  // fetches it with take().
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(lua::SetupOffer{.keys = {.setup = key(code), .result = resultKey(code)},
                                        .args = {.result = result.ToJSON(),
                                                 .key_life = std::to_string(store::Milliseconds(m_lifetime)),
                                                 .channel = channel(code)}}));
  if (r.text == "nosetup") return Offered::NoSetup;
  if (r.text == "nopoll") return Offered::NoPoll;
  if (r.text == "replaced") return Offered::Replaced;
  return Offered::Delivered;
}

void RedisSetups::answer(const std::shared_ptr<Waiter>& waiter, support::Result<PollOutcome> outcome) {
  // This must come before anything else: a caller that loses the race leaves the timer, the table
  // and the callback alone.
  if (waiter->answered.exchange(true)) return;
  {
    // The flag is already set here, so a Poll() that takes this lock later sees it and starts no
    // timer; one that took it earlier has left a timer to cancel.
    std::lock_guard lock(waiter->timerLock);
    if (waiter->timer) waiter->timer->Cancel();
  }
  {
    std::lock_guard lock(m_lock);
    auto it = m_waiters.find(waiter->code);
    if (it != m_waiters.end()) {
      it->second.erase(waiter->id);
      // The code's entry goes with its last waiter, otherwise the table would keep an empty map
      // for each code ever polled.
      if (it->second.empty()) m_waiters.erase(it);
    }
  }
  // No lock is held here, so the callback may start another poll. It runs on whichever thread
  // answered: the poller's, the timer's or the subscriber's.
  waiter->done(std::move(outcome));
}

// Three outcomes besides an error: the result's JSON, the text "null" when the set-up is gone, and
// no value when there is nothing for this poll, which then goes on waiting. The poll's number must
// be known by now; heard() sees to that.
support::Result<std::optional<std::string>> RedisSetups::take(Waiter& waiter) {
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(lua::SetupTake{.keys = removalKeys<lua::SetupTake::Keys>(waiter.code),
                                       .args = {.code = waiter.code, .poll = std::to_string(waiter.Number())}}));
  const std::string status = word(r, 0);
  if (status == "result") return std::optional<std::string>(word(r, 1));
  if (status == "gone") return std::optional<std::string>("null");
  return std::optional<std::string>();
}

// Does not wait: it registers a waiter, asks the store once, and leaves the rest to the news and
// the timer. The callback may run before this returns. The returned function ends the poll early
// and says whether there was still a poll to end.
std::function<bool()> RedisSetups::Poll(const std::string& code, Clock::Duration wait, PollDone done) {
  auto waiter = std::make_shared<Waiter>();
  waiter->code = code;
  waiter->id = m_replica + "-" + std::to_string(++m_polls);
  waiter->done = std::move(done);
  // In the table before the script looks: news sent from now on reaches this waiter.
  {
    std::lock_guard lock(m_lock);
    m_waiters[code][waiter->id] = waiter;
  }
  support::Result<RedisReply> r =
      m_pool.Run(lua::SetupPoll{.keys = removalKeys<lua::SetupPoll::Keys>(code),
                                .args = {.code = code, .now = std::to_string(now()), .channel = channel(code)}});
  // answer() also takes the waiter out of the table, so each early return goes through it; the
  // function handed back then has nothing left to end.
  if (!r) {
    answer(waiter, std::unexpected(std::move(r).error()));
    return [] { return false; };
  }
  const std::string status = word(*r, 0);
  if (status == "missing") {
    // An evicted code was once valid, so its server hears that it expired rather than that it
    // never existed.
    support::Result<bool> evicted = WasEvicted(code);
    if (!evicted) {
      answer(waiter, std::unexpected(std::move(evicted).error()));
    } else {
      answer(waiter, outcome(*evicted ? PollOutcome::Kind::Expired : PollOutcome::Kind::NotFound));
    }
    return [] { return false; };
  }
  if (status == "expired") {
    answer(waiter, outcome(PollOutcome::Kind::Expired));
    return [] { return false; };
  }
  if (status == "result") {
    answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Result, .resultJSON = word(*r, 1)});
    return [] { return false; };
  }
  const std::int64_t number = r->elements.size() > 1 ? r->elements[1].Number() : 0;
  // The poll gives up: it stops being the set-up's poll, off the I/O thread.
  auto giveUp = [this, weak = std::weak_ptr<Waiter>(waiter), number](bool closeConnection, bool timedOut) {
    std::shared_ptr<Waiter> w = weak.lock();
    if (!w || w->answered.load()) return false;
    // The callback gets its answer first; telling the store is left to the side queue, so a slow
    // store does not delay it.
    answer(w,
           PollOutcome{.kind = PollOutcome::Kind::Pending, .closeConnection = closeConnection, .timedOut = timedOut});
    unpoll(w->code, number);
    return true;
  };
  {
    // News may have answered the waiter while the script ran. A timer started after that would
    // have nobody left to cancel it, so the flag is checked under the lock answer() uses.
    std::lock_guard lock(waiter->timerLock);
    if (!waiter->answered.load()) waiter->timer = m_clock.After(wait, [giveUp] { giveUp(false, true); });
  }
  // News that came while the script ran: a newer poll, or a result to take.
  bool superseded = false, result = false;
  {
    // Setting the number and reading the kept news under one lock leaves no gap: earlier news was
    // kept, later news finds the number. Poll 3 that heard "poll:4" is superseded; its own
    // "poll:3" is not greater and does not count.
    std::lock_guard lock(waiter->newsLock);
    waiter->number = number;
    superseded = waiter->newestAnnounced > number;
    result = waiter->resultAnnounced;
  }
  // Being superseded comes first, because a result now belongs to the newer poll. There is no
  // unpoll() here, since this poll is no longer the set-up's poll.
  if (superseded) {
    answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Pending});
  } else if (result) {
    heard(waiter, "result");
  }
  return [giveUp] { return giveUp(true, false); };
}

void RedisSetups::onMessage(const std::string& channelName, const std::string& message) {
  if (!channelName.starts_with(m_channelPrefix)) return;
  const std::string code = channelName.substr(m_channelPrefix.size());
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    // The waiters are copied out because heard() can call the store and answer(), which takes
    // m_lock itself. Each replica hears the news of all codes, so finding no waiter is the usual
    // case.
    std::lock_guard lock(m_lock);
    auto it = m_waiters.find(code);
    if (it == m_waiters.end()) return;
    for (const auto& [id, waiter] : it->second) waiting.push_back(waiter);
  }
  for (const std::shared_ptr<Waiter>& waiter : waiting) heard(waiter, message);
}

void RedisSetups::heard(const std::shared_ptr<Waiter>& waiter, const std::string& message) {
  if (message.starts_with("poll:")) {
    // A newer poll took over: only the newest waits. A waiter whose own number is not known yet
    // keeps the news for when it is.
    std::int64_t announced = 0;
    (void)std::from_chars(message.data() + 5, message.data() + message.size(), announced);
    // Text that is no number leaves announced at 0, which supersedes no poll with a positive
    // number.
    bool superseded = false;
    {
      std::lock_guard lock(waiter->newsLock);
      if (waiter->number == 0) {
        // Several polls may announce themselves before this one's script answers; the highest
        // number is enough to decide.
        waiter->newestAnnounced = std::max(waiter->newestAnnounced, announced);
      } else {
        superseded = announced > waiter->number;
      }
    }
    if (superseded) answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Pending});
  } else if (message == "closed") {
    // This needs no poll number: with the set-up gone, a waiter whose script is still running gets
    // null as well.
    answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Result, .resultJSON = "null"});
  } else if (message == "result") {
    {
      std::lock_guard lock(waiter->newsLock);
      // Taking the result needs the poll's number, so Poll() replays this news once it has one.
      if (waiter->number == 0) {
        waiter->resultAnnounced = true;
        return;
      }
    }
    // Without a result the waiter is left alone, and later news or its timer ends it.
    support::Result<std::optional<std::string>> taken = take(*waiter);
    if (!taken) {
      answer(waiter, std::unexpected(std::move(taken).error()));
    } else if (*taken) {
      answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Result, .resultJSON = std::move(**taken)});
    }
  }
}

void RedisSetups::unpoll(const std::string& code, std::int64_t number) {
  (void)m_aside.TryPost([this, code, number] { (void)m_pool.Run(lua::SetupUnpoll{.keys = {.setup = key(code)}, .args = {.poll = std::to_string(number)}}); });
}

void RedisSetups::onResubscribed() {
  // News sent while the listening was down is lost: every waiting poll answers "pending", and the
  // server's next poll finds whatever came in between.
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    // Copied first: answer() takes this lock and erases from the maps being walked.
    std::lock_guard lock(m_lock);
    for (const auto& [code, polls] : m_waiters) {
      for (const auto& [id, waiter] : polls) waiting.push_back(waiter);
    }
  }
  for (const std::shared_ptr<Waiter>& waiter : waiting) {
    answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Pending});
    unpoll(waiter->code, waiter->Number());
  }
}

}  // namespace orv42::web
