// The client side of the shared store: a Redis server that several replicas of the web service use
// as one. A small pool of blocking connections, each used by one thread at a time, with timeouts on
// every call and a backoff after a lost connection (while the store is away, calls fail at once
// instead of each waiting out a timeout); server-side scripts sent by their SHA-1; and a subscriber
// on its own thread. No HTTP types here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/orv42/support/error.h"

namespace orv42::store {

// The wall clock in milliseconds since 1970, the time the stores' deadlines are kept in (replicas keep
// their clocks in step).
inline std::int64_t WallClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
template <class Rep, class Period>
std::int64_t Milliseconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One server's host and port.
struct RedisEndpoint {
  std::string host{};
  int port = 6379;
  bool operator==(const RedisEndpoint&) const = default;
};

// Where the store is: redis://[:PASSWORD@]HOST:PORT[/DB], one server; or
// redis-sentinel://[:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER-NAME[/DB], the sentinels that know which
// server is the primary of the set MASTER-NAME (asked again after every lost connection). A host may
// be a bracketed IPv6 address; ports default to 6379 (26379 for a sentinel), the database to 0. The
// password is the data servers'; the sentinels' own one (sentinelPassword) is not part of the URL.
struct RedisAddress {
  std::string host{};
  int port = 6379;
  std::string password{};
  int db = 0;
  std::vector<RedisEndpoint> sentinels{};
  std::string masterName{};
  std::string sentinelPassword{};
  bool UsesSentinel() const { return !masterName.empty(); }
  // "redis://HOST:PORT/DB" or "redis-sentinel://HOST:PORT,.../NAME/DB", never with a password.
  std::string Describe() const;
};
support::Result<RedisAddress> ParseStoreURL(std::string_view url);

// The primary the sentinels of `address` name now, checked with ROLE: `address` with host and port
// set to it. An address without sentinels is answered as it is.
struct RedisOptions;
support::Result<RedisAddress> FindPrimary(const RedisAddress& address, const RedisOptions& options);
// Every data server the sentinels of `address` name: the primary first, then its replicas (as the
// sentinels know them, whether up or not). One server for an address without sentinels.
support::Result<std::vector<RedisAddress>> ListNodes(const RedisAddress& address, const RedisOptions& options);

// A reply of the server, copied out of the client library.
struct RedisReply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string text{};  // Status, Error and String
  long long integer = 0;
  std::vector<RedisReply> elements{};

  bool IsNil() const { return type == Type::Nil; }
  // The text as a decimal integer; 0 when it is not one.
  std::int64_t Number() const;
  bool IsError() const { return type == Type::Error; }
};

// A script the server runs atomically (EVALSHA, loaded with EVAL when the server does not know it
// yet). Each one is a .lua file beside the store that runs it, compiled in by the build, which also
// generates a struct naming its keys and arguments (see cmake/EmbedLua.cmake).
class RedisScript {
 public:
  RedisScript(std::string_view name, std::string_view source);
  const std::string& name() const { return m_name; }
  const std::string& source() const { return m_source; }
  const std::string& sha1() const { return m_sha1; }

 private:
  std::string m_name, m_source, m_sha1;
};

struct RedisOptions {
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds commandTimeout{2000};
  // Connections open at once; a caller beyond waits for one to come back.
  std::size_t connections = 8;
  // After a failure, calls fail at once for a backoff that doubles from the first to the last value.
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{5000};
  // A durable change (RunDurable, CommandDurable) is answered only once this many replicas of the
  // primary confirm it (WAIT) within waitTimeout; -1: one when the primary has replicas, else none.
  int waitReplicas = -1;
  std::chrono::milliseconds waitTimeout{1000};
};

class RedisSubscriber;

// Every member is safe to call from any thread. A call that cannot reach the store returns an error
// of ErrorKind::Unavailable; an error reply of the server is a reply (type Error), not an error.
class RedisPool {
 public:
  RedisPool(RedisAddress address, RedisOptions options = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Opens one connection now, ignoring any backoff: the error says why the store cannot be used.
  support::Status Connect();
  support::Result<RedisReply> Command(const std::vector<std::string>& args);
  // The script with its keys and arguments. An error reply of the script is an error here.
  support::Result<RedisReply> Run(const RedisScript& script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args);
  // A script built as its generated struct describes it (keys and arguments by name).
  // Arguments may carry secrets: the copies made for the call are wiped after it.
  template <class Call>
  support::Result<RedisReply> Run(const Call& call) {
    return runCall(call, false);
  }
  // The same for a change that must survive the loss of the primary: after it ran, WAIT on the same
  // connection for the replicas the options ask for. Not confirmed in time: ErrorKind::Unavailable
  // (the change may or may not have reached a replica; the caller retries it).
  support::Result<RedisReply> CommandDurable(const std::vector<std::string>& args);
  support::Result<RedisReply> RunDurable(const RedisScript& script, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& args);
  template <class Call>
  support::Result<RedisReply> RunDurable(const Call& call) {
    return runCall(call, true);
  }
  // Whether the last call reached the store.
  bool Available() const { return m_available.load(); }
  // Why the last call did not (empty after one that did).
  std::string LastFailure() const;
  const RedisAddress& address() const { return m_address; }
  // With sentinels: listens to their news of a new primary and drops the connections to the old one.
  void WatchFailovers();

 private:
  struct Connection;
  // A script's call, confirmed by the replicas (see RunDurable) when durable.
  support::Result<RedisReply> runScriptCall(const RedisScript& script, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args, bool durable);
  template <class Call>
  support::Result<RedisReply> runCall(const Call& call, bool durable) {
    // Arguments may carry secrets: the copies made for the call are wiped after it.
    std::vector<std::string> args = call.ArgList();
    support::Result<RedisReply> reply = runScriptCall(Call::Script(), call.KeyList(), args, durable);
    wipe(args);
    return reply;
  }
  support::Result<RedisReply> runScript(Connection& connection, const RedisScript& script,
                                        const std::vector<std::string>& keys, const std::vector<std::string>& args);
  support::Result<RedisReply> confirm(Connection& connection);
  std::chrono::milliseconds maxBackoff() const;
  support::Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> connection);
  void failed(const std::string& why);
  support::Status open(std::unique_ptr<Connection>& out) const;
  support::Result<RedisReply> call(Connection& connection, const std::vector<std::string>& args);
  static void wipe(std::vector<std::string>& texts);

  const RedisAddress m_address;
  const RedisOptions m_options;
  mutable std::mutex m_lock;
  std::condition_variable m_returned;
  std::vector<std::unique_ptr<Connection>> m_idle;
  std::size_t m_open = 0;
  std::chrono::steady_clock::time_point m_retryAt{};
  std::chrono::milliseconds m_backoff{0};
  std::string m_lastFailure;
  std::atomic<bool> m_available{false};
  // Bumped when the sentinels announce a new primary: connections opened before are not reused.
  std::atomic<std::uint64_t> m_generation{0};
  std::vector<std::unique_ptr<RedisSubscriber>> m_watchers;
};

// Listens on channels (SUBSCRIBE) and channel patterns (PSUBSCRIBE) on a connection of its own, on a
// thread of its own; reconnects with backoff and subscribes again after a lost connection. Messages
// go to onMessage on that thread, in the order the server sent them.
class RedisSubscriber {
 public:
  using OnMessage = std::function<void(const std::string& channel, const std::string& message)>;
  // Called on the subscriber's thread whenever the subscriptions are in place again after a lost
  // connection (messages sent in between were missed).
  using OnResubscribed = std::function<void()>;

  RedisSubscriber(RedisAddress address, std::vector<std::string> channels, std::vector<std::string> patterns,
                  OnMessage onMessage, OnResubscribed onResubscribed = {}, RedisOptions options = {});
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  // Starts the thread and waits until every subscription is confirmed or the time is up.
  support::Status Start(std::chrono::milliseconds wait);
  bool Subscribed() const { return m_subscribed.load(); }

 private:
  void run();
  bool subscribeOnce(std::string& why);

  const RedisAddress m_address;
  const std::vector<std::string> m_channels, m_patterns;
  const OnMessage m_onMessage;
  const OnResubscribed m_onResubscribed;
  const RedisOptions m_options;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_subscribed{false};
  std::atomic<int> m_fd{-1};
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_lastFailure;
  bool m_subscribedOnce = false;  // the thread's own: a later subscription is a re-subscription
  std::thread m_thread;
};

}  // namespace orv42::store
