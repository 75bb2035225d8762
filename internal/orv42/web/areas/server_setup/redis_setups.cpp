// Pending server set-ups in the shared store: the scripts, the news channel and the waiting polls.
#include "internal/orv42/web/areas/server_setup/redis_setups.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/log.h"

namespace orv42::web {

namespace {

using store::RedisReply;
using store::RedisScript;

constexpr std::string_view kPrefix = "orv42:setup:";
constexpr std::string_view kResultPrefix = "orv42:setup-result:";
// KEYS of the scripts that keep the indexes, in this order.
const std::vector<std::string> kIndexes{
    "orv42:setups",             // 1: code -> deadline
    "orv42:setups:polled",      // 2: code -> when a poll last touched it (or when it began)
    "orv42:setups:per-client",  // 3: client -> set-ups it started
    "orv42:setups:evicted",     // 4: code -> when it was evicted to make room
};

// Shared by the scripts: a set-up's removal from its keys and the indexes. Returns 1 when it was
// there.
#define ORV42_SETUP_REMOVE_FN                                                    \
  "local function remove(code)\n"                                                \
  "  local key = 'orv42:setup:' .. code\n"                                       \
  "  local client = redis.call('HGET', key, 'client')\n"                         \
  "  redis.call('DEL', 'orv42:setup-result:' .. code)\n"                         \
  "  redis.call('ZREM', KEYS[1], code)\n"                                        \
  "  redis.call('ZREM', KEYS[2], code)\n"                                        \
  "  if not client then return 0 end\n"                                          \
  "  redis.call('DEL', key)\n"                                                   \
  "  if client ~= '' and redis.call('HINCRBY', KEYS[3], client, -1) <= 0 then\n" \
  "    redis.call('HDEL', KEYS[3], client)\n"                                    \
  "  end\n"                                                                      \
  "  return 1\n"                                                                 \
  "end\n"

// setup_start: KEYS the indexes; ARGV code, address, registration token, client, quota, capacity,
// now, deadline, key life, abandoned after (ms), channel prefix, operator (1/0). {"ok", evicted code or ""},
// {"quota"} or {"full"}. Set-ups past their deadline go first; a full store evicts the set-up with no
// poll waiting whose last poll (or start) is oldest, when that is long enough ago, and tells its poll.
// The operator is refused by no cap.
const RedisScript kStart("setup_start", ORV42_SETUP_REMOVE_FN R"(
local now = tonumber(ARGV[7])
for _, code in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '(' .. now, 'LIMIT', 0, 1000)) do
  remove(code)
end
local client = ARGV[4]
if client ~= '' and tonumber(redis.call('HGET', KEYS[3], client) or '0') >= tonumber(ARGV[5]) then
  return {'quota'}
end
local evicted = ''
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[6]) then
  -- The set-up with no poll waiting whose last poll (or start) is oldest, among the oldest few.
  local oldest = redis.call('ZRANGE', KEYS[2], 0, 63, 'WITHSCORES')
  local victim = nil
  for i = 1, #oldest, 2 do
    if tonumber(oldest[i + 1]) > now - tonumber(ARGV[10]) then break end
    if (redis.call('HGET', 'orv42:setup:' .. oldest[i], 'poll') or '') == '' then
      victim = oldest[i]
      break
    end
  end
  if victim then
    evicted = victim
    remove(evicted)
    redis.call('ZADD', KEYS[4], now, evicted)
    if redis.call('ZCARD', KEYS[4]) > tonumber(ARGV[6]) then redis.call('ZREMRANGEBYRANK', KEYS[4], 0, 0) end
    redis.call('PUBLISH', ARGV[11] .. evicted, 'closed')
  elseif ARGV[12] ~= '1' then
    return {'full'}
  end
end
local key = 'orv42:setup:' .. ARGV[1]
redis.call('HSET', key, 'addr', ARGV[2], 'token', ARGV[3], 'client', client, 'exp', ARGV[8], 'use', 'free', 'poll', '')
redis.call('PEXPIRE', key, ARGV[9])
redis.call('ZADD', KEYS[1], ARGV[8], ARGV[1])
redis.call('ZADD', KEYS[2], now, ARGV[1])
if client ~= '' then redis.call('HINCRBY', KEYS[3], client, 1) end
return {'ok', evicted}
)");

// setup_remove: KEYS the indexes; ARGV code, channel. Removes the set-up and tells its poll.
const RedisScript kRemove("setup_remove", ORV42_SETUP_REMOVE_FN R"(
local removed = remove(ARGV[1])
redis.call('PUBLISH', ARGV[2], 'closed')
return removed
)");

// setup_remove_expired: KEYS the indexes; ARGV code, now, channel. 1 when this call removed it.
const RedisScript kRemoveExpired("setup_remove_expired", ORV42_SETUP_REMOVE_FN R"(
local exp = redis.call('HGET', 'orv42:setup:' .. ARGV[1], 'exp')
if not exp or tonumber(exp) >= tonumber(ARGV[2]) then return 0 end
remove(ARGV[1])
redis.call('PUBLISH', ARGV[3], 'closed')
return 1
)");

// setup_claim: KEYS set-up; ARGV token, now, hold until. 1 when the token is the set-up's, not spent,
// and no registration holds it (or the one that did has had its time). The tokens are compared by
// their digests, so the comparison does not depend on where they first differ.
const RedisScript kClaim("setup_claim", R"(
local fields = redis.call('HMGET', KEYS[1], 'token', 'exp', 'use')
if not fields[1] or tonumber(fields[2]) < tonumber(ARGV[2]) then return 0 end
if redis.sha1hex(fields[1]) ~= redis.sha1hex(ARGV[1]) then return 0 end
local use = fields[3]
if use == 'spent' then return 0 end
if use ~= 'free' and tonumber(use) > tonumber(ARGV[2]) then return 0 end
redis.call('HSET', KEYS[1], 'use', ARGV[3])
return 1
)");

// setup_release: KEYS set-up; ARGV "spent" or "free". Ends a registration's hold on the token.
const RedisScript kRelease("setup_release", R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('HSET', KEYS[1], 'use', ARGV[1])
return 1
)");

// setup_offer: KEYS set-up, result; ARGV result, key life, channel. "nosetup", "nopoll" (no poll is
// waiting: the result is dropped), "delivered", or "replaced" (a result was already waiting).
const RedisScript kOffer("setup_offer", R"(
local poll = redis.call('HGET', KEYS[1], 'poll')
if not poll then return 'nosetup' end
if poll == '' then return 'nopoll' end
local replaced = redis.call('EXISTS', KEYS[2]) == 1
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2])
redis.call('PUBLISH', ARGV[3], 'result')
if replaced then return 'replaced' end
return 'delivered'
)");

// setup_poll: KEYS the indexes; ARGV code, now, channel. {"missing"}, {"expired"}, {"result", json}
// (taken with the set-up) or {"waiting", n}: this poll is now the set-up's, number n of its polls,
// and the older ones are told by "poll:<n>".
const RedisScript kPoll("setup_poll", ORV42_SETUP_REMOVE_FN R"(
local key = 'orv42:setup:' .. ARGV[1]
local exp = redis.call('HGET', key, 'exp')
if not exp then return {'missing'} end
if tonumber(exp) < tonumber(ARGV[2]) then
  remove(ARGV[1])
  redis.call('PUBLISH', ARGV[3], 'closed')
  return {'expired'}
end
local result = redis.call('GET', 'orv42:setup-result:' .. ARGV[1])
if result then
  remove(ARGV[1])
  return {'result', result}
end
local n = redis.call('HINCRBY', key, 'polls', 1)
redis.call('HSET', key, 'poll', n)
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[1])
redis.call('PUBLISH', ARGV[3], 'poll:' .. n)
return {'waiting', tostring(n)}
)");

// setup_take: KEYS the indexes; ARGV code, poll number. {"result", json} taken with the set-up when this
// poll is the set-up's; {"gone"} when the set-up is not there; {"none"} otherwise.
const RedisScript kTake("setup_take", ORV42_SETUP_REMOVE_FN R"(
local poll = redis.call('HGET', 'orv42:setup:' .. ARGV[1], 'poll')
if not poll then return {'gone'} end
if poll ~= ARGV[2] then return {'none'} end
local result = redis.call('GET', 'orv42:setup-result:' .. ARGV[1])
if not result then return {'none'} end
remove(ARGV[1])
return {'result', result}
)");

// setup_unpoll: KEYS set-up; ARGV poll number. The poll gave up: a result offered now is dropped, as
// when no poll waits.
const RedisScript kUnpoll("setup_unpoll", R"(
if redis.call('HGET', KEYS[1], 'poll') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'poll', '')
return 1
)");

// Six random bytes in hex: poll IDs of replicas never meet (the counter after it makes them unique
// within one).
std::string replicaTag() {
  std::array<std::uint8_t, 6> bytes{};
  if (!crypto::RandomBytes(bytes)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  return support::HexEncode(bytes);
}

PollOutcome outcome(PollOutcome::Kind kind) { return PollOutcome{.kind = kind}; }

std::string word(const RedisReply& r, std::size_t i) {
  return i < r.elements.size() ? r.elements[i].text : std::string();
}

}  // namespace

struct RedisSetups::Waiter {
  std::string code{};
  std::string id{};  // this replica's key for it
  PollDone done{};
  std::atomic<bool> answered{false};
  std::mutex timerLock;
  std::shared_ptr<Clock::Timer> timer{};
  // The poll's number among the set-up's polls, once its script has answered (0 before), and the
  // news that came before it: the highest poll number announced, and whether a result was.
  std::mutex newsLock;
  std::int64_t number = 0;
  std::int64_t newestAnnounced = 0;
  bool resultAnnounced = false;

  std::int64_t Number() {
    std::lock_guard lock(newsLock);
    return number;
  }
};

RedisSetups::RedisSetups(store::RedisPool& pool, Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                         std::function<std::int64_t()> nowMs)
    : m_pool(pool),
      m_clock(clock),
      m_lifetime(lifetime),
      m_capacity(capacity),
      m_nowMs(nowMs ? std::move(nowMs) : store::WallClockMilliseconds),
      // Channels are one namespace for all of the server's databases: the database is part of the name.
      m_channelPrefix("orv42:" + std::to_string(pool.address().db) + ":setup:"),
      m_replica(replicaTag()) {}

RedisSetups::~RedisSetups() {
  m_subscriber.reset();
  m_aside.Stop();
}

support::Status RedisSetups::Listen(std::chrono::milliseconds wait) {
  m_subscriber = std::make_unique<store::RedisSubscriber>(
      m_pool.address(), std::vector<std::string>{}, std::vector<std::string>{m_channelPrefix + "*"},
      [this](const std::string& channel, const std::string& message) { onMessage(channel, message); },
      [this] { onResubscribed(); });
  return m_subscriber->Start(wait);
}

std::string RedisSetups::key(const std::string& code) const { return std::string(kPrefix) + code; }
std::string RedisSetups::resultKey(const std::string& code) const { return std::string(kResultPrefix) + code; }
std::string RedisSetups::channel(const std::string& code) const { return m_channelPrefix + code; }

support::Result<SetupStore::Started> RedisSetups::Start(const std::string& code, const std::string& address,
                                                        const std::string& registrationToken, const std::string& client,
                                                        std::size_t clientQuota, Caller caller) {
  const std::int64_t t = now();
  const std::int64_t life = store::Milliseconds(m_lifetime);
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(kStart, kIndexes,
                        {code, address, registrationToken, client, std::to_string(clientQuota),
                         std::to_string(m_capacity), std::to_string(t), std::to_string(t + life),
                         std::to_string(life + store::Milliseconds(kCleanupGrace)),
                         std::to_string(store::Milliseconds(PendingSetups::kAbandonedAfter)), m_channelPrefix,
                         caller == Caller::Operator ? "1" : "0"}));
  const std::string status = word(r, 0);
  if (status == "quota") return Started{.refusal = Refusal::ClientQuota};
  if (status == "full") return Started{.refusal = Refusal::Full};
  return Started{.evictedCode = word(r, 1)};
}

support::Result<std::optional<SetupSnapshot>> RedisSetups::Load(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HMGET", key(code), "addr", "token", "exp", "use"}));
  if (r.elements.size() != 4 || r.elements[0].IsNil()) return std::optional<SetupSnapshot>();
  const std::int64_t left = r.elements[2].Number() - now();
  return std::optional<SetupSnapshot>(SetupSnapshot{.Code = code,
                                                    .Address = r.elements[0].text,
                                                    .RegistrationToken = r.elements[1].text,
                                                    .MillisecondsLeft = left > 0 ? left : 0,
                                                    .Expired = left < 0,
                                                    .TokenSpent = r.elements[3].text == "spent"});
}

support::Result<bool> RedisSetups::WasEvicted(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"ZSCORE", kIndexes[3], code}));
  return !r.IsNil();
}

support::Status RedisSetups::RemoveAndClose(const std::string& code) {
  TRY(m_pool.Run(kRemove, kIndexes, {code, channel(code)}));
  return {};
}

support::Result<bool> RedisSetups::RemoveIfExpired(const std::string& code) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kRemoveExpired, kIndexes, {code, std::to_string(now()), channel(code)}));
  return r.integer == 1;
}

support::Result<bool> RedisSetups::ClaimRegistrationToken(const std::string& code, const std::string& token) {
  const std::int64_t t = now();
  TRY_ASSIGN(RedisReply r, m_pool.Run(kClaim, {key(code)},
                                      {token, std::to_string(t), std::to_string(t + store::Milliseconds(kTokenHold))}));
  return r.integer == 1;
}

void RedisSetups::ReleaseRegistrationToken(const std::string& code, bool spent) {
  // A release that cannot reach the store leaves the hold to run out by itself.
  (void)m_pool.Run(kRelease, {key(code)}, {spent ? "spent" : "free"});
}

support::Result<SetupStore::Offered> RedisSetups::OfferResult(const std::string& code,
                                                              const core::ServerSetupResult& result) {
  TRY_ASSIGN(RedisReply r,
             m_pool.Run(kOffer, {key(code), resultKey(code)},
                        {result.ToJSON(), std::to_string(store::Milliseconds(m_lifetime)), channel(code)}));
  if (r.text == "nosetup") return Offered::NoSetup;
  if (r.text == "nopoll") return Offered::NoPoll;
  if (r.text == "replaced") return Offered::Replaced;
  return Offered::Delivered;
}

void RedisSetups::answer(const std::shared_ptr<Waiter>& waiter, support::Result<PollOutcome> outcome) {
  if (waiter->answered.exchange(true)) return;
  {
    std::lock_guard lock(waiter->timerLock);
    if (waiter->timer) waiter->timer->Cancel();
  }
  {
    std::lock_guard lock(m_lock);
    auto it = m_waiters.find(waiter->code);
    if (it != m_waiters.end()) {
      it->second.erase(waiter->id);
      if (it->second.empty()) m_waiters.erase(it);
    }
  }
  waiter->done(std::move(outcome));
}

support::Result<std::optional<std::string>> RedisSetups::take(Waiter& waiter) {
  TRY_ASSIGN(RedisReply r, m_pool.Run(kTake, kIndexes, {waiter.code, std::to_string(waiter.Number())}));
  const std::string status = word(r, 0);
  if (status == "result") return std::optional<std::string>(word(r, 1));
  if (status == "gone") return std::optional<std::string>("null");
  return std::optional<std::string>();
}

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
  support::Result<RedisReply> r = m_pool.Run(kPoll, kIndexes, {code, std::to_string(now()), channel(code)});
  if (!r) {
    answer(waiter, std::unexpected(std::move(r).error()));
    return [] { return false; };
  }
  const std::string status = word(*r, 0);
  if (status == "missing") {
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
    answer(w,
           PollOutcome{.kind = PollOutcome::Kind::Pending, .closeConnection = closeConnection, .timedOut = timedOut});
    unpoll(w->code, number);
    return true;
  };
  {
    std::lock_guard lock(waiter->timerLock);
    if (!waiter->answered.load()) waiter->timer = m_clock.After(wait, [giveUp] { giveUp(false, true); });
  }
  // News that came while the script ran: a newer poll, or a result to take.
  bool superseded = false, result = false;
  {
    std::lock_guard lock(waiter->newsLock);
    waiter->number = number;
    superseded = waiter->newestAnnounced > number;
    result = waiter->resultAnnounced;
  }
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
    bool superseded = false;
    {
      std::lock_guard lock(waiter->newsLock);
      if (waiter->number == 0) {
        waiter->newestAnnounced = std::max(waiter->newestAnnounced, announced);
      } else {
        superseded = announced > waiter->number;
      }
    }
    if (superseded) answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Pending});
  } else if (message == "closed") {
    answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Result, .resultJSON = "null"});
  } else if (message == "result") {
    {
      std::lock_guard lock(waiter->newsLock);
      if (waiter->number == 0) {
        waiter->resultAnnounced = true;
        return;
      }
    }
    support::Result<std::optional<std::string>> taken = take(*waiter);
    if (!taken) {
      answer(waiter, std::unexpected(std::move(taken).error()));
    } else if (*taken) {
      answer(waiter, PollOutcome{.kind = PollOutcome::Kind::Result, .resultJSON = std::move(**taken)});
    }
  }
}

void RedisSetups::unpoll(const std::string& code, std::int64_t number) {
  (void)m_aside.TryPost([this, code, number] { (void)m_pool.Run(kUnpoll, {key(code)}, {std::to_string(number)}); });
}

void RedisSetups::onResubscribed() {
  // News sent while the listening was down is lost: every waiting poll answers "pending", and the
  // server's next poll finds whatever came in between.
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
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
