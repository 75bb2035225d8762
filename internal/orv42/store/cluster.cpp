// The cluster's access token, kept in step across replicas, and the store's durability settings.
#include "internal/orv42/store/cluster.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/store/key_schema.h"
#include "orv42_store_lua/cluster_token.h"

namespace orv42::store {

namespace {

// The script takes the lifetime as decimal text in milliseconds: 60 s becomes "60000".
std::string lifeMs() { return std::to_string(std::chrono::milliseconds(kTokenLife).count()); }

// The script (cluster_token.lua) answers the token the store holds afterwards.
support::Result<std::string> claim(RedisPool& pool, const std::string& token) {
  // Joining and renewing are the same call: the caller's token goes in as a proposal, and the one
  // in force comes back, possibly another replica's.
  TRY_ASSIGN(RedisReply r, pool.Run(lua::ClusterToken{
                               .keys = {.token = std::string(keys::kAccessToken)},
                               .args = {.token = token, .life = lifeMs(), .channel = ClusterTokenChannel(pool.address())}}));
  // An empty text is a failure too: passed on, the keeper would adopt it and give up a working
  // token.
  if (r.type != RedisReply::Type::String || r.text.empty()) {
    return support::Fail("reading the cluster's access token: unexpected reply");
  }
  return r.text;
}

}  // namespace

// Sender and listener both take the name from here; database 3 gives "orv42:3:access-token".
std::string ClusterTokenChannel(const RedisAddress& address) {
  return keys::AccessTokenChannel(address.db);
}

support::Result<std::string> JoinCluster(RedisPool& pool, const std::string& candidate) {
  return claim(pool, candidate);
}

support::Result<std::string> RenewClusterToken(RedisPool& pool, const std::string& token) { return claim(pool, token); }

ClusterTokenKeeper::ClusterTokenKeeper(RedisPool& pool, std::string token, OnAdopted onAdopted, OnFailed onFailed,
                                       std::chrono::milliseconds renewal)
    : m_pool(pool),
      m_onAdopted(std::move(onAdopted)),
      m_onFailed(std::move(onFailed)),
      m_renewal(renewal),
      m_token(std::move(token)) {}

// The order matters: both threads are joined before m_lock is taken, since a renewal still running
// needs that lock to finish. Only then is the token wiped, when no renewal can read it.
ClusterTokenKeeper::~ClusterTokenKeeper() {
  {
    std::lock_guard lock(m_stopLock);
    m_stopping = true;
  }
  m_stopped.notify_all();
  if (m_renewer.joinable()) m_renewer.join();
  m_subscriber.reset();  // joins its thread, which may be inside a renewal
  std::lock_guard lock(m_lock);
  crypto::WipeString(m_token);
}

support::Status ClusterTokenKeeper::Start(std::chrono::milliseconds wait) {
  // An announcement, or the subscription back after the store was away (announcements made
  // meanwhile were missed): the token in the store may have changed.
  m_subscriber = std::make_unique<RedisSubscriber>(
      m_pool.address(), std::vector<std::string>{ClusterTokenChannel(m_pool.address())}, std::vector<std::string>{},
      [this](const std::string&, const std::string&) { renewAndReport(); }, [this] { renewAndReport(); });
  // A subscription that is not in place within `wait` does not stop the start: the renewal thread
  // is created all the same, and the status only informs the caller.
  support::Status subscribed = m_subscriber->Start(wait);
  m_renewer = std::thread([this] {
    std::unique_lock lock(m_stopLock);
    // False means the interval passed, true that the keeper stops. m_stopLock is let go during the
    // renewal, so the destructor can raise the flag while a store call is running.
    while (!m_stopped.wait_for(lock, m_renewal, [this] { return m_stopping; })) {
      lock.unlock();
      renewAndReport();
      lock.lock();
    }
  });
  return subscribed;
}

support::Status ClusterTokenKeeper::Renew() {
  std::lock_guard lock(m_lock);
  // On failure this returns with m_token untouched, so the next renewal offers the same token
  // again.
  TRY_ASSIGN(std::string held, RenewClusterToken(m_pool, m_token));
  if (held == m_token) {
    crypto::WipeString(held);
    return {};
  }
  std::string previous = std::move(m_token);
  m_token = std::move(held);
  // The callback runs with m_lock held, so it must not call Token() or Renew(): the mutex is not
  // recursive.
  if (m_onAdopted) m_onAdopted(previous, m_token);
  crypto::WipeString(previous);
  return {};
}

void ClusterTokenKeeper::renewAndReport() {
  // Renew() has released m_lock by now, so unlike m_onAdopted this callback may ask for the token.
  if (support::Status renewed = Renew(); !renewed && m_onFailed) m_onFailed(renewed.error());
}

std::string ClusterTokenKeeper::Token() const {
  std::lock_guard lock(m_lock);
  return m_token;
}

namespace {

// The warnings of one server; `which` names it when the store has several ("" when it has one).
support::Result<std::vector<std::string>> nodeWarnings(RedisPool& pool, const std::string& which) {
  std::vector<std::string> warnings;
  auto setting = [&pool](const char* name) -> support::Result<std::string> {
    TRY_ASSIGN(RedisReply r, pool.Command({"CONFIG", "GET", name}));
    // The answer is a name and its value. A refusal or another shape gives "", which becomes a
    // warning below; a lost connection fails the whole check.
    if (r.IsError() || r.elements.size() != 2) return std::string();
    return r.elements[1].text;
  };
  TRY_ASSIGN(std::string appendonly, setting("appendonly"));
  TRY_ASSIGN(std::string appendfsync, setting("appendfsync"));
  if (appendonly.empty() || appendfsync.empty()) {
    warnings.push_back("⚠️  Could not read the store's persistence settings" + which + " (CONFIG GET): make sure it runs with "
                       "appendonly yes and appendfsync always");
    return warnings;
  }
  if (appendonly != "yes") {
    warnings.push_back("⚠️  The store" + which + " runs with appendonly " + appendonly +
                       ": registrations and tokens can be lost when it restarts (set appendonly yes)");
  }
  if (appendfsync != "always") {
    warnings.push_back("⚠️  The store" + which + " runs with appendfsync " + appendfsync +
                       ": a change may be answered before it is on disk (set appendfsync always)");
  }
  return warnings;
}

}  // namespace

support::Result<std::vector<std::string>> DurabilityWarnings(RedisPool& pool) {
  if (!pool.address().UsesSentinel()) return nodeWarnings(pool, "");
  // Any server the sentinels name may become the primary: each one is checked.
  TRY_ASSIGN(std::vector<RedisAddress> nodes, ListNodes(pool.address(), RedisOptions{}));
  std::vector<std::string> warnings;
  for (const RedisAddress& node : nodes) {
    // An unreachable server adds a warning here and the loop goes on, whereas a store without
    // sentinels returns the error.
    const std::string which = " server " + node.Describe();
    RedisPool one(node);
    support::Result<std::vector<std::string>> found = nodeWarnings(one, which);
    if (!found) {
      warnings.push_back("⚠️  Could not check the store" + which + ": " + found.error().message());
      continue;
    }
    warnings.insert(warnings.end(), found->begin(), found->end());
  }
  return warnings;
}

}  // namespace orv42::store
