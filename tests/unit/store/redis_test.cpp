// The shared store's client against a real redis-server: addresses, passwords and databases, scripts
// the server forgot, a store that goes away and comes back, and the subscriber across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/orv42/store/cluster.h"
#include "internal/orv42/store/redis.h"
#include "tests/unit/common/redis_server.h"
#include "tests/unit/common/wait_until.h"

namespace orv42::store {
namespace {

using namespace std::chrono_literals;
using orv42::testing::RedisServerProcess;
using orv42::testing::WaitUntil;

TEST(StoreURLTest, AddressesAndRefusals) {
  struct Valid {
    const char* url;
    const char* host;
    int port;
    const char* password;
    int db;
  };
  const Valid valid[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", 6379, "", 0},
      {"redis://store.internal", "store.internal", 6379, "", 0},
      {"redis://:s3cret@10.0.0.5:7000/2", "10.0.0.5", 7000, "s3cret", 2},
      {"redis://:p%40ss%3Aword@h:1/", "h", 1, "p@ss:word", 0},
      {"redis://[::1]:6380/1", "::1", 6380, "", 1},
      {"redis://:a@b@c:5", "c", 5, "a@b", 0},
  };
  for (const Valid& v : valid) {
    support::Result<RedisAddress> a = ParseStoreURL(v.url);
    ASSERT_TRUE(a) << v.url << ": " << a.error().message();
    EXPECT_EQ(a->host, v.host) << v.url;
    EXPECT_EQ(a->port, v.port) << v.url;
    EXPECT_EQ(a->password, v.password) << v.url;
    EXPECT_EQ(a->db, v.db) << v.url;
    if (*v.password != '\0') {
      EXPECT_EQ(a->Describe().find(v.password), std::string::npos) << v.url;
    }
  }
  for (const char* url : {"", "http://h:1", "redis://", "redis://:@h:1", "redis://user:pw@h:1", "redis://h:0",
                          "redis://h:65536", "redis://h:port", "redis://h:1/x", "redis://[::1", "redis://h h:1",
                          "redis://:%zz@h:1", "redis://:%4@h:1"}) {
    support::Result<RedisAddress> a = ParseStoreURL(url);
    EXPECT_FALSE(a) << url;
    if (!a) {
      EXPECT_EQ(a.error().kind(), support::ErrorKind::InvalidInput) << url;
    }
  }
  support::Result<RedisAddress> secret = ParseStoreURL("redis://user:hunter2@h:1");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos);
}

TEST(StoreURLTest, SentinelAddressesAndRefusals) {
  struct Valid {
    const char* url;
    std::vector<RedisEndpoint> sentinels;
    const char* master;
    const char* password;
    int db;
    const char* described;
  };
  const Valid valid[] = {
      {"redis-sentinel://10.0.0.1:26379/orv42", {{"10.0.0.1", 26379}}, "orv42", "", 0,
       "redis-sentinel://10.0.0.1:26379/orv42/0"},
      {"redis-sentinel://:s3cret@a:1,b,[::1]:3/main.set-1/4", {{"a", 1}, {"b", 26379}, {"::1", 3}}, "main.set-1",
       "s3cret", 4, "redis-sentinel://a:1,b:26379,[::1]:3/main.set-1/4"},
      {"redis-sentinel://:p%2Fw@s1:5000,s2:5001/m/", {{"s1", 5000}, {"s2", 5001}}, "m", "p/w", 0,
       "redis-sentinel://s1:5000,s2:5001/m/0"},
  };
  for (const Valid& v : valid) {
    support::Result<RedisAddress> a = ParseStoreURL(v.url);
    ASSERT_TRUE(a) << v.url << ": " << a.error().message();
    EXPECT_TRUE(a->UsesSentinel()) << v.url;
    EXPECT_EQ(a->sentinels, v.sentinels) << v.url;
    EXPECT_EQ(a->masterName, v.master) << v.url;
    EXPECT_EQ(a->password, v.password) << v.url;
    EXPECT_EQ(a->db, v.db) << v.url;
    EXPECT_EQ(a->Describe(), v.described) << v.url;
  }
  EXPECT_FALSE(ParseStoreURL("redis://h:1/2")->UsesSentinel());
  for (const char* url : {"redis-sentinel://h:1", "redis-sentinel://h:1/", "redis-sentinel:///m",
                          "redis-sentinel://h:1,/m", "redis-sentinel://,h:1/m", "redis-sentinel://h:0/m",
                          "redis-sentinel://h:1/m/x", "redis-sentinel://h:1/m n", "redis-sentinel://h:1//0",
                          "redis-sentinel://h:1/m/1/2", "redis-sentinel://[::1/m", "redis-sentinel://:@h:1/m",
                          "redis-sentinel://u:pw@h:1/m", "sentinel://h:1/m"}) {
    support::Result<RedisAddress> a = ParseStoreURL(url);
    EXPECT_FALSE(a) << url;
    if (!a) {
      EXPECT_EQ(a.error().kind(), support::ErrorKind::InvalidInput) << url;
    }
  }
}

RedisAddress addressOf(const RedisServerProcess& server, std::string password = {}, int db = 0) {
  return RedisAddress{.host = "127.0.0.1", .port = server.port(), .password = std::move(password), .db = db};
}

TEST(RedisPoolTest, PasswordsDatabasesAndScripts) {
  RedisServerProcess server("pw-42");
  {
    RedisPool none(addressOf(server));
    support::Status refused = none.Connect();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("refused this client"), std::string::npos) << refused.error().message();
    RedisPool wrong(addressOf(server, "nope"));
    ASSERT_FALSE(wrong.Connect());
  }
  RedisPool zero(addressOf(server, "pw-42", 0)), three(addressOf(server, "pw-42", 3));
  ASSERT_TRUE(zero.Connect());
  ASSERT_TRUE(three.Connect());
  EXPECT_EQ(zero.Command({"SET", "k", "in zero"})->text, "OK");
  EXPECT_EQ(three.Command({"SET", "k", std::string("in\0three", 8)})->text, "OK");
  EXPECT_EQ(zero.Command({"GET", "k"})->text, "in zero");
  EXPECT_EQ(three.Command({"GET", "k"})->text, std::string("in\0three", 8));
  EXPECT_TRUE(zero.Command({"GET", "absent"})->IsNil());
  EXPECT_TRUE(zero.Command({"INCR", "k"})->IsError());  // an error reply is a reply

  const RedisScript script("test_add", "return tonumber(ARGV[1]) + redis.call('INCRBY', KEYS[1], 1)");
  EXPECT_EQ(zero.Run(script, {"n"}, {"10"})->integer, 11);
  ASSERT_EQ(zero.Command({"SCRIPT", "FLUSH"})->text, "OK");  // as after a restart of the server
  EXPECT_EQ(zero.Run(script, {"n"}, {"10"})->integer, 12);
  const RedisScript broken("test_broken", "return redis.call('NOSUCHCOMMAND')");
  support::Result<RedisReply> failed = zero.Run(broken, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("test_broken"), std::string::npos);
}

TEST(RedisPoolTest, AStoreThatGoesAwayFailsFastAndIsFoundAgain) {
  RedisServerProcess server;
  RedisPool pool(addressOf(server), RedisOptions{.commandTimeout = 1000ms, .firstBackoff = 50ms, .maxBackoff = 200ms});
  ASSERT_TRUE(pool.Connect());
  ASSERT_EQ(pool.Command({"SET", "kept", "yes"})->text, "OK");
  server.Stop();
  support::Result<RedisReply> lost = pool.Command({"GET", "kept"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), support::ErrorKind::Unavailable);
  EXPECT_FALSE(pool.Available());
  // Within the backoff a call fails at once, without a connection attempt.
  support::Result<RedisReply> fast = pool.Command({"GET", "kept"});
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().kind(), support::ErrorKind::Unavailable);
  ASSERT_TRUE(server.Start());
  WaitUntil([&] { return pool.Command({"PING"}).has_value(); }, "the pool reaching the restarted store", 10s);
  EXPECT_TRUE(pool.Available());
  EXPECT_EQ(pool.Command({"GET", "kept"})->text, "yes");  // append-only persistence kept it

  RedisServerProcess gone;
  gone.Stop();
  RedisPool never(addressOf(gone));
  support::Status refused = never.Connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), support::ErrorKind::Unavailable);
  EXPECT_NE(refused.error().message().find("cannot reach the store at redis://127.0.0.1:"), std::string::npos);
}

// A durable change is answered once the replicas asked for hold it; without them in time it is an
// Unavailable error (the change is retried by the caller). By default a primary without replicas
// waits for none.
TEST(RedisPoolTest, DurableChangesWaitForTheReplicas) {
  RedisServerProcess primary("pw"), replica("pw");
  const RedisScript put("test_put", "return redis.call('SET', KEYS[1], ARGV[1])");
  {
    RedisPool alone(addressOf(primary, "pw"));
    ASSERT_TRUE(alone.Connect());
    EXPECT_EQ(alone.RunDurable(put, {"a"}, {"1"})->text, "OK");
    RedisPool strict(addressOf(primary, "pw"), RedisOptions{.waitReplicas = 1, .waitTimeout = 100ms});
    support::Result<RedisReply> unconfirmed = strict.RunDurable(put, {"a"}, {"2"});
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error().kind(), support::ErrorKind::Unavailable);
    support::Result<RedisReply> command = strict.CommandDurable({"SET", "b", "1"});
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().kind(), support::ErrorKind::Unavailable);
  }
  RedisPool replicaPool(addressOf(replica, "pw"));
  ASSERT_TRUE(replicaPool.Connect());
  ASSERT_EQ(replicaPool.Command({"CONFIG", "SET", "masterauth", "pw"})->text, "OK");
  ASSERT_EQ(replicaPool.Command({"REPLICAOF", "127.0.0.1", std::to_string(primary.port())})->text, "OK");
  RedisPool pool(addressOf(primary, "pw"), RedisOptions{.waitReplicas = 1, .waitTimeout = 1000ms});
  ASSERT_TRUE(pool.Connect());
  WaitUntil([&] { return pool.RunDurable(put, {"c"}, {"3"}).has_value(); }, "the replica confirming a change", 20s);
  ASSERT_TRUE(pool.CommandDurable({"HSET", "h", "f", "v"}));
  // Confirmed: the replica holds it already.
  EXPECT_EQ(replicaPool.Command({"HGET", "h", "f"})->text, "v");
  EXPECT_EQ(replicaPool.Command({"GET", "c"})->text, "3");
  // A write that reaches a server that is no longer the primary is refused as the store being away.
  support::Result<RedisReply> readOnly = replicaPool.Run(put, {"d"}, {"4"});
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().kind(), support::ErrorKind::Unavailable);
}

TEST(RedisSubscriberTest, ReceivesAndSubscribesAgainAfterARestart) {
  RedisServerProcess server;
  std::mutex lock;
  std::vector<std::string> received;
  std::atomic<int> resubscribed{0};
  RedisSubscriber subscriber(
      addressOf(server), {"orv42:test:one"}, {"orv42:test:many:*"},
      [&](const std::string& channel, const std::string& message) {
        std::lock_guard guard(lock);
        received.push_back(channel + "=" + message);
      },
      [&] { ++resubscribed; }, RedisOptions{.firstBackoff = 20ms, .maxBackoff = 100ms});
  ASSERT_TRUE(subscriber.Start(10s));
  RedisPool pool(addressOf(server), RedisOptions{.firstBackoff = 20ms, .maxBackoff = 100ms});
  ASSERT_TRUE(pool.Connect());
  EXPECT_EQ(pool.Command({"PUBLISH", "orv42:test:one", "a"})->integer, 1);
  EXPECT_EQ(pool.Command({"PUBLISH", "orv42:test:many:x", "b"})->integer, 1);
  EXPECT_EQ(pool.Command({"PUBLISH", "orv42:test:other", "c"})->integer, 0);
  auto count = [&] {
    std::lock_guard guard(lock);
    return received.size();
  };
  WaitUntil([&] { return count() == 2; }, "two messages", 10s);

  server.Stop();
  ASSERT_TRUE(server.Start());
  WaitUntil([&] { return resubscribed.load() == 1 && subscriber.Subscribed(); }, "the subscription again", 10s);
  WaitUntil([&] { return pool.Command({"PUBLISH", "orv42:test:one", "d"}).value_or(RedisReply{}).integer == 1; },
            "a subscriber for the message after the restart", 10s);
  WaitUntil([&] { return count() >= 3; }, "the message after the restart", 10s);
  std::lock_guard guard(lock);
  EXPECT_EQ(received[0], "orv42:test:one=a");
  EXPECT_EQ(received[1], "orv42:test:many:x=b");
  EXPECT_EQ(received.back(), "orv42:test:one=d");
}

TEST(ClusterTest, TheFirstReplicaMakesTheTokenAndTheOthersReadIt) {
  RedisServerProcess server;
  RedisPool a(addressOf(server)), b(addressOf(server));
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  EXPECT_EQ(JoinCluster(a, "token-a").value(), "token-a");
  EXPECT_EQ(JoinCluster(b, "token-b").value(), "token-a");
  EXPECT_EQ(RenewClusterToken(b, "token-a").value(), "token-a");
  const long long life = a.Command({"PTTL", "orv42:access-token"})->integer;
  EXPECT_GT(life, 0);
  EXPECT_LE(life, std::chrono::milliseconds(kTokenLife).count());
  // Every replica gone: the token expires, and the next start makes its own; a renewal of the old
  // one finds the new one and leaves it in place.
  ASSERT_TRUE(a.Command({"DEL", "orv42:access-token"}));
  EXPECT_EQ(JoinCluster(b, "token-c").value(), "token-c");
  EXPECT_EQ(RenewClusterToken(a, "token-a").value(), "token-c");
  EXPECT_EQ(a.Command({"GET", "orv42:access-token"})->text, "token-c");
  // A store that lost the token while its replica lives gets it back.
  ASSERT_TRUE(a.Command({"DEL", "orv42:access-token"}));
  EXPECT_EQ(RenewClusterToken(b, "token-c").value(), "token-c");
  EXPECT_EQ(a.Command({"GET", "orv42:access-token"})->text, "token-c");
}

// Two replicas whose token lapsed (the store or they were away longer than its life) while a third
// started and made its own: both take the new one on as soon as it is announced, each reporting the
// change once. A renewal also finds a token nobody announced, and puts the replica's back when the
// store lost it.
TEST(ClusterTest, ReplicasWhoseTokenLapsedAdoptTheOneInTheStore) {
  RedisServerProcess server;
  RedisPool a(addressOf(server)), b(addressOf(server)), c(addressOf(server));
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  ASSERT_TRUE(c.Connect());
  ASSERT_EQ(JoinCluster(a, "token-a").value(), "token-a");
  std::mutex lock;
  std::vector<std::string> changes;
  auto keeper = [&](RedisPool& pool, std::string name) {
    return std::make_unique<ClusterTokenKeeper>(
        pool, "token-a",
        [&lock, &changes, name](const std::string& previous, const std::string& adopted) {
          std::lock_guard guard(lock);
          changes.push_back(name + ": " + previous + " -> " + adopted);
        },
        // Renewals an announcement starts may meet the stopped store at the end.
        [](const support::Error&) {},
        // Only announcements and the test's own calls renew here.
        1h);
  };
  auto first = keeper(a, "a");
  auto second = keeper(b, "b");
  ASSERT_TRUE(first->Start(10s));
  ASSERT_TRUE(second->Start(10s));
  auto seen = [&] {
    std::lock_guard guard(lock);
    return changes;
  };

  ASSERT_TRUE(c.Command({"DEL", "orv42:access-token"}));
  ASSERT_EQ(JoinCluster(c, "token-c").value(), "token-c");
  WaitUntil([&] { return first->Token() == "token-c" && second->Token() == "token-c"; }, "both replicas on token-c");
  std::vector<std::string> got = seen();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a: token-a -> token-c", "b: token-a -> token-c"}));

  // Another token without an announcement: found by each replica's next renewal.
  ASSERT_TRUE(c.Command({"SET", "orv42:access-token", "token-d", "PX", "60000"}));
  ASSERT_TRUE(second->Renew());
  EXPECT_EQ(second->Token(), "token-d");
  EXPECT_EQ(first->Token(), "token-c");
  ASSERT_TRUE(first->Renew());
  EXPECT_EQ(first->Token(), "token-d");
  EXPECT_EQ(seen().size(), 4u);

  // Lost by the store: the next renewal puts the replica's token back, which changes nothing for anyone.
  ASSERT_TRUE(c.Command({"DEL", "orv42:access-token"}));
  ASSERT_TRUE(first->Renew());
  EXPECT_EQ(c.Command({"GET", "orv42:access-token"})->text, "token-d");
  ASSERT_TRUE(second->Renew());
  EXPECT_EQ(seen().size(), 4u);

  // The store away: a renewal fails and keeps the token.
  server.Stop();
  EXPECT_FALSE(first->Renew());
  EXPECT_EQ(first->Token(), "token-d");
}

TEST(ClusterTest, DurabilitySettingsAreChecked) {
  RedisServerProcess server;  // started with appendonly yes, appendfsync always
  RedisPool pool(addressOf(server));
  ASSERT_TRUE(pool.Connect());
  EXPECT_TRUE(DurabilityWarnings(pool).value().empty());
  ASSERT_TRUE(pool.Command({"CONFIG", "SET", "appendfsync", "everysec"}));
  std::vector<std::string> warnings = DurabilityWarnings(pool).value();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("appendfsync everysec"), std::string::npos);
  ASSERT_TRUE(pool.Command({"CONFIG", "SET", "appendonly", "no"}));
  EXPECT_EQ(DurabilityWarnings(pool).value().size(), 2u);
}

}  // namespace
}  // namespace orv42::store
