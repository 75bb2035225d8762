// What replicas sharing one store agree on at start: one access token for all of them, and a store
// that keeps every change on disk before it answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/orv42/store/redis.h"

namespace orv42::store {

// The access token lives in the store while any replica lives: each replica renews it every
// kTokenRenewal for kTokenLife. When every replica is gone it expires, and the next replica to start
// makes a new one, as a restart of a single process does.
inline constexpr std::chrono::seconds kTokenLife{60};
inline constexpr std::chrono::seconds kTokenRenewal{15};

// The cluster's access token: the one in the store, or candidate when there is none yet (then this
// replica is the first, and candidate becomes the cluster's). A token put in the store is announced
// on the store's token channel.
support::Result<std::string> JoinCluster(RedisPool& pool, const std::string& candidate);
// Keeps the token alive, or puts it back (announced) when the store holds none. The token the store
// holds afterwards: this one, or another one when the store holds another (this replica's lapsed,
// and a replica that found none made its own).
support::Result<std::string> RenewClusterToken(RedisPool& pool, const std::string& token);
// The channel on which tokens put in the store are announced ("orv42:<db>:access-token": channels
// are shared by all databases of a store).
std::string ClusterTokenChannel(const RedisAddress& address);

// Keeps a replica on the cluster's token while it runs. It renews the token every `renewal`, and at
// once when a token is announced and when its subscription is back after the store was away. A
// renewal that finds another token in the store (this replica's lapsed: the store or the replica
// was away longer than kTokenLife, and a replica that found none made its own) adopts that one; one
// that finds none puts this replica's back. Every member is safe to call from any thread.
class ClusterTokenKeeper {
 public:
  // Called after the token changed, with the one given up and the one in force now; under the
  // keeper's lock, so that changes are reported in the order they happened.
  using OnAdopted = std::function<void(const std::string& previous, const std::string& adopted)>;
  // A renewal that could not reach the store (the next one tries again).
  using OnFailed = std::function<void(const support::Error& error)>;

  ClusterTokenKeeper(RedisPool& pool, std::string token, OnAdopted onAdopted, OnFailed onFailed,
                     std::chrono::milliseconds renewal = kTokenRenewal);
  ~ClusterTokenKeeper();
  ClusterTokenKeeper(const ClusterTokenKeeper&) = delete;
  ClusterTokenKeeper& operator=(const ClusterTokenKeeper&) = delete;

  // Subscribes to the announcements (waiting up to `wait` for the subscription; without it the
  // renewals still find a new token, only later) and starts renewing.
  support::Status Start(std::chrono::milliseconds wait);
  // One renewal now, as the keeper's own task does.
  support::Status Renew();
  std::string Token() const;

 private:
  void renewAndReport();

  RedisPool& m_pool;
  const OnAdopted m_onAdopted;
  const OnFailed m_onFailed;
  const std::chrono::milliseconds m_renewal;
  mutable std::mutex m_lock;  // the token; held through a renewal, so that renewals do not overlap
  std::string m_token;
  std::mutex m_stopLock;
  std::condition_variable m_stopped;
  bool m_stopping = false;
  std::unique_ptr<RedisSubscriber> m_subscriber;
  std::thread m_renewer;
};

// Lines to warn with when the store does not keep every change on disk before answering
// (appendonly yes, appendfsync always), or when its settings cannot be read.
support::Result<std::vector<std::string>> DurabilityWarnings(RedisPool& pool);

}  // namespace orv42::store
