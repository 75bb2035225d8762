// The shared store's client: address, blocking connections with timeouts, the pool and its backoff,
// scripts, and the subscriber thread.
#include "internal/orv42/store/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/support/hex.h"

namespace orv42::store {

namespace {

using support::ErrorKind;
using support::Fail;

// The kind matters to the pool: after a failed open, acquire() starts the backoff only for
// Unavailable.
std::unexpected<support::Error> unavailable(std::string why) { return Fail(std::move(why), ErrorKind::Unavailable); }

// A decimal number in [low, high], all of the text.
bool parseNumber(std::string_view text, int low, int high, int& out) {
  // Nine digits at most always fit an int, so the conversion cannot overflow. `out` is written
  // only on success, which lets callers put their default in it beforehand.
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

// %XX escapes decoded (a password may hold any byte); false on a broken escape.
bool percentDecode(std::string_view text, std::string& out) {
  // "p%40ss" becomes "p@ss", while "%4" at the end is refused because two digits must follow. On
  // failure `out` holds the part decoded so far.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const auto hex = support::HexDecode(text.substr(i + 1, 2));
    if (!hex || hex->size() != 1) return false;
    out.push_back(static_cast<char>((*hex)[0]));
    i += 2;
  }
  return true;
}

// 1500 ms becomes 1 s and 500000 µs; the remainder has to stay below a full second.
timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{.tv_sec = static_cast<time_t>(ms.count() / 1000), .tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// The copy owns its text and, through recursion, its nested arrays, so the caller can free the
// hiredis reply at once. Texts are taken by length and may contain zero bytes. Types without a
// case here become Nil.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::Nil;
      break;
  }
  return out;
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// One command on a context: the copied reply, or the connection's failure.
support::Result<RedisReply> runCommand(redisContext* c, const std::vector<std::string>& args) {
  // argv points into `args`, which must stay unchanged until the call returns. The lengths go
  // along, so an argument may hold spaces or zero bytes without being split or cut.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // No reply means the connection itself failed, and hiredis cannot use the context again. An
  // error the server answers is different: it comes back as a normal reply of type Error.
  if (reply == nullptr) return unavailable(std::string("store connection lost: ") + (c->errstr[0] ? c->errstr : "no reply"));
  RedisReply out = copyReply(reply);
  freeReplyObject(reply);
  return out;
}

// A host with a colon is an IPv6 address and needs brackets to keep the port apart: "::1" and 6379
// give "[::1]:6379".
std::string endpointText(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// With sentinels, waits after a failure stay short: a new primary is usually named within seconds.
std::chrono::milliseconds backoffCap(const RedisAddress& address, const RedisOptions& options) {
  // A maxBackoff of 5000 ms is cut to 1000 ms with sentinels; one of 500 ms stays as it is.
  return address.UsesSentinel() ? std::min(options.maxBackoff, std::chrono::milliseconds(1000)) : options.maxBackoff;
}

// The number of replicas a ROLE reply of a primary lists; -1 when the reply is not a primary's.
int replicasOfPrimary(const RedisReply& role) {
  // A primary answers its role, its replication offset and a list with one entry per replica. A
  // primary without replicas gives 0, which connectTo must be able to tell from "not a primary",
  // hence the -1.
  if (role.type != RedisReply::Type::Array || role.elements.empty() || role.elements[0].text != "master") return -1;
  return role.elements.size() > 2 ? static_cast<int>(role.elements[2].elements.size()) : 0;
}

// Declared ahead because the calls form a circle: connectTo asks FindPrimary, which connects to a
// sentinel through connectToSentinel and so through connectTo again.
support::Result<ContextPtr> connectTo(const RedisAddress& address, const RedisOptions& options, bool selectDB,
                                      int* replicas = nullptr);

// A connection to one sentinel of `address`.
support::Result<ContextPtr> connectToSentinel(const RedisAddress& address, const RedisEndpoint& sentinel,
                                              const RedisOptions& options) {
  // This address lists no sentinels itself, which ends the circle: connectTo goes straight to the
  // host. No database is selected, as a sentinel has none.
  RedisAddress at{.host = sentinel.host, .port = sentinel.port, .password = address.sentinelPassword};
  return connectTo(at, options, false);
}

// A connected context, authenticated when the address has a password; selectDB picks the database.
// With sentinels it is the primary they name now, and ROLE confirms it is one; `replicas` gets how many
// replicas the primary has (0 when ROLE cannot tell).
support::Result<ContextPtr> connectTo(const RedisAddress& given, const RedisOptions& options, bool selectDB,
                                      int* replicas) {
  // The working copy becomes the concrete server, and its sentinel fields are cleared so that
  // Describe() names that server in the errors below. `given` stays as it was, to tell later
  // whether sentinels chose the server.
  RedisAddress address = given;
  if (given.UsesSentinel()) {
    TRY_ASSIGN(address, FindPrimary(given, options));
    address.sentinels.clear();
    address.masterName.clear();
  }
  ContextPtr c(redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(options.connectTimeout)));
  if (!c) return unavailable("cannot reach the store at " + address.Describe() + ": out of memory");
  if (c->err) return unavailable("cannot reach the store at " + address.Describe() + ": " + c->errstr);
  // Set before the first command, so that AUTH, SELECT, PING and ROLE are also bound by the
  // command timeout.
  redisSetTimeout(c.get(), toTimeval(options.commandTimeout));
  redisEnableKeepAlive(c.get());
  if (!address.password.empty()) {
    std::vector<std::string> auth{"AUTH", address.password};
    support::Result<RedisReply> r = runCommand(c.get(), auth);
    // Wiped before the result is looked at, so every way out of this block has passed it.
    crypto::WipeString(auth[1]);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->IsError()) return Fail("the store at " + address.Describe() + " refused the password: " + r->text);
  }
  // A new connection starts in database 0, so SELECT is needed only for another one.
  if (selectDB && address.db != 0) {
    support::Result<RedisReply> r = runCommand(c.get(), {"SELECT", std::to_string(address.db)});
    if (!r) return std::unexpected(std::move(r).error());
    if (r->IsError()) return Fail("the store at " + address.Describe() + " refused the database: " + r->text);
  }
  // A server that wants a password and got none answers its first command with NOAUTH.
  support::Result<RedisReply> ping = runCommand(c.get(), {"PING"});
  if (!ping) return std::unexpected(std::move(ping).error());
  if (ping->IsError()) return Fail("the store at " + address.Describe() + " refused this client: " + ping->text);
  if (replicas != nullptr || given.UsesSentinel()) {
    support::Result<RedisReply> role = runCommand(c.get(), {"ROLE"});
    if (!role) return std::unexpected(std::move(role).error());
    // -1 is an error only when sentinels named the server. A directly addressed server that
    // refuses ROLE stays usable and is reported with 0 replicas.
    const int count = replicasOfPrimary(*role);
    // Named by sentinels that have not seen a failover yet, or not yet made a primary: never written to.
    if (given.UsesSentinel() && count < 0) {
      return unavailable("the server the sentinels name (" + endpointText(address.host, address.port) +
                         ") is not a primary");
    }
    if (replicas != nullptr) *replicas = std::max(count, 0);
  }
  return c;
}

// host:port or [v6]:port, the port defaulting to defaultPort; false with why on anything else.
bool parseEndpoint(std::string_view text, int defaultPort, RedisEndpoint& out, std::string& why) {
  // "[::1]:7000" gives host "::1" and port 7000; "db" and "db:" both give host "db" with the
  // default port. An IPv6 address without brackets is cut at its first colon, so "::1" ends as "no
  // host".
  std::string_view port;
  out.port = defaultPort;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The comma expression stores the reason and then returns false.
    if (close == std::string_view::npos) return why = "an unclosed [ in the host", false;
    out.host = std::string(text.substr(1, close - 1));
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return why = "text after the host", false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
    }
  }
  if (out.host.empty()) return why = "no host", false;
  for (char c : out.host) {
    // A colon can get here only from the bracketed form, since the other branch ends the host at
    // the first one.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return why = "a character the host cannot have", false;
  }
  // Everything after the first colon has to be the number, so "db:1:2" fails here on "1:2".
  if (!port.empty() && !parseNumber(port, 1, 65535, out.port)) return why = "the port must be 1-65535", false;
  return true;
}

}  // namespace

// Takes an integer reply as well as a number sent as text: "12" gives 12. Text such as "12a", and
// a nil reply, give 0, so a caller cannot tell those from a real zero.
std::int64_t RedisReply::Number() const {
  if (type == Type::Integer) return integer;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Leaves the passwords out, since this text ends up in error messages and warnings.
std::string RedisAddress::Describe() const {
  if (UsesSentinel()) {
    std::string out = "redis-sentinel://";
    for (std::size_t i = 0; i < sentinels.size(); ++i) {
      out += (i ? "," : "") + endpointText(sentinels[i].host, sentinels[i].port);
    }
    return out + "/" + masterName + "/" + std::to_string(db);
  }
  return "redis://" + endpointText(host, port) + "/" + std::to_string(db);
}

support::Result<RedisAddress> ParseStoreURL(std::string_view url) {
  constexpr std::string_view plain = "redis://", viaSentinels = "redis-sentinel://";
  auto invalid = [](std::string_view why) {
    return Fail("invalid store address (want redis://[:PASSWORD@]HOST:PORT[/DB] or "
                "redis-sentinel://[:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTER-NAME[/DB]): " +
                    std::string(why),
                ErrorKind::InvalidInput);
  };
  const bool sentinel = url.starts_with(viaSentinels);
  if (!sentinel && !url.starts_with(plain)) return invalid("it must start with redis:// or redis-sentinel://");
  std::string_view rest = url.substr(sentinel ? viaSentinels.size() : plain.size());
  RedisAddress address;
  // The last @ separates the password, so ":a@b@host" has the password "a@b". Cutting it off first
  // also keeps a slash in the password from being taken for the start of the path.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (!userinfo.starts_with(':')) return invalid("the password goes after a colon (:PASSWORD@); user names are not supported");
    if (!percentDecode(userinfo.substr(1), address.password)) return invalid("a broken %-escape in the password");
    if (address.password.empty()) return invalid("an empty password");
  }
  std::string_view hosts = rest, path;
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    hosts = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string why;
  if (sentinel) {
    if (slash == std::string_view::npos || path.empty() || path.starts_with('/')) return invalid("no master name");
    std::string_view db;
    // "main/2" splits into master "main" and database "2"; "main" and "main/" leave the default
    // database. With "main/2/3" the database text is "2/3", which parseNumber refuses.
    if (const std::size_t next = path.find('/'); next != std::string_view::npos) {
      db = path.substr(next + 1);
      path = path.substr(0, next);
    }
    for (char c : path) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      if (!ok) return invalid("a character the master name cannot have");
    }
    address.masterName = std::string(path);
    if (!db.empty() && !parseNumber(db, 0, 1000000, address.db)) return invalid("the database must be a number");
    // "a,b:5000" gives a:26379 and b:5000. The last item has no comma after it and ends the loop;
    // an empty item, as in "a,", fails with "no host".
    while (true) {
      const std::size_t comma = hosts.find(',');
      RedisEndpoint endpoint;
      if (!parseEndpoint(hosts.substr(0, comma), 26379, endpoint, why)) return invalid(why);
      address.sentinels.push_back(std::move(endpoint));
      if (comma == std::string_view::npos) break;
      hosts = hosts.substr(comma + 1);
    }
    // With sentinels there is no fixed server: FindPrimary fills in host and port each time a
    // connection is made.
    address.host.clear();
    address.port = 0;
    return address;
  }
  if (!path.empty() && !parseNumber(path, 0, 1000000, address.db)) return invalid("the database must be a number");
  RedisEndpoint endpoint;
  if (!parseEndpoint(hosts, 6379, endpoint, why)) return invalid(why);
  address.host = std::move(endpoint.host);
  address.port = endpoint.port;
  return address;
}

// Asks the sentinels in the order given and takes the first usable answer. An unreachable or
// ignorant one only costs time, and `why` keeps the last reason for the final error.
support::Result<RedisAddress> FindPrimary(const RedisAddress& address, const RedisOptions& options) {
  if (!address.UsesSentinel()) return address;
  std::string why = "no sentinel given";
  for (const RedisEndpoint& sentinel : address.sentinels) {
    const std::string where = "sentinel " + endpointText(sentinel.host, sentinel.port);
    support::Result<ContextPtr> c = connectToSentinel(address, sentinel, options);
    if (!c) {
      why = c.error().message();
      continue;
    }
    support::Result<RedisReply> r = runCommand(c->get(), {"SENTINEL", "get-master-addr-by-name", address.masterName});
    if (!r) {
      why = where + ": " + r.error().message();
      continue;
    }
    int port = 0;
    // A sentinel that does not know the name answers nil, which has no elements and so fails the
    // size check.
    if (r->IsError() || r->elements.size() != 2 || !parseNumber(r->elements[1].text, 1, 65535, port)) {
      why = where + " does not know " + address.masterName + (r->IsError() ? ": " + r->text : "");
      continue;
    }
    // The result still carries the sentinel list, so UsesSentinel() stays true for it; connectTo
    // and ListNodes drop the list before they connect to or hand out the server.
    RedisAddress primary = address;
    primary.host = r->elements[0].text;
    primary.port = port;
    return primary;
  }
  return unavailable("no primary of " + address.masterName + " known: " + why);
}

support::Result<std::vector<RedisAddress>> ListNodes(const RedisAddress& address, const RedisOptions& options) {
  // Builds an address without sentinels, so that a connection to it reaches exactly this server
  // and not whichever one is primary.
  auto concrete = [&address](std::string host, int port) {
    RedisAddress node{.host = std::move(host), .port = port, .password = address.password, .db = address.db};
    return node;
  };
  if (!address.UsesSentinel()) return std::vector<RedisAddress>{address};
  TRY_ASSIGN(RedisAddress primary, FindPrimary(address, options));
  std::vector<RedisAddress> nodes{concrete(primary.host, primary.port)};
  std::string why;
  for (const RedisEndpoint& sentinel : address.sentinels) {
    support::Result<ContextPtr> c = connectToSentinel(address, sentinel, options);
    if (!c) continue;
    support::Result<RedisReply> r = runCommand(c->get(), {"SENTINEL", "replicas", address.masterName});
    if (!r || r->type != RedisReply::Type::Array) continue;
    for (const RedisReply& replica : r->elements) {
      std::string host;
      int port = 0;
      // Each replica is a flat list of names and values, such as "ip", "h2", "port", "6380", hence
      // the step of two. A name without a value at the end is skipped.
      for (std::size_t i = 0; i + 1 < replica.elements.size(); i += 2) {
        if (replica.elements[i].text == "ip") host = replica.elements[i + 1].text;
        if (replica.elements[i].text == "port") parseNumber(replica.elements[i + 1].text, 1, 65535, port);
      }
      // Without a host or a valid port there is nothing to connect to, so the entry is left out.
      if (!host.empty() && port != 0) nodes.push_back(concrete(host, port));
    }
    // The first sentinel that answers with a list settles it, even an empty one. If none does, the
    // primary alone is returned.
    return nodes;
  }
  return nodes;
}

// EVALSHA names a script by the SHA-1 of its source in hex. Computing it here saves asking the
// server for it, and the digest must cover exactly the bytes that EVAL sends later.
RedisScript::RedisScript(std::string_view name, std::string_view source) : m_name(name), m_source(source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(m_source.data(), m_source.size(), digest, &len, EVP_sha1(), nullptr);
  m_sha1 = support::HexEncode(std::span<const std::uint8_t>(digest, len));
}

// ---- Pool ------------------------------------------------------------------------------------------------

struct RedisPool::Connection {
  ContextPtr context;
  // Set by call() when the connection must not be used again; release() then drops it instead of
  // keeping it idle.
  bool broken = false;
  // The pool's m_generation when opening began; a different number now means that a failover was
  // announced since.
  std::uint64_t generation = 0;
  // How many replicas the primary had when ROLE was last asked, and when that was.
  int replicas = 0;
  std::chrono::steady_clock::time_point roleAt{};
};

// Nothing is opened here: the first connection comes from Connect() or from the first call.
RedisPool::RedisPool(RedisAddress address, RedisOptions options)
    : m_address(std::move(address)), m_options(options) {}

RedisPool::~RedisPool() = default;

support::Status RedisPool::open(std::unique_ptr<Connection>& out) const {
  // Read before connecting, not after: if a failover is announced while the connection is being
  // made, it carries the old number and acquire() discards it.
  const std::uint64_t generation = m_generation.load();
  int replicas = 0;
  TRY_ASSIGN(ContextPtr context, connectTo(m_address, m_options, true, &replicas));
  out = std::make_unique<Connection>();
  out->context = std::move(context);
  out->generation = generation;
  out->replicas = replicas;
  out->roleAt = std::chrono::steady_clock::now();
  return {};
}

std::chrono::milliseconds RedisPool::maxBackoff() const { return backoffCap(m_address, m_options); }

std::string RedisPool::LastFailure() const {
  std::lock_guard lock(m_lock);
  return m_available ? std::string() : m_lastFailure;
}

void RedisPool::WatchFailovers() {
  // Repeating the call has no effect once the watchers exist.
  if (!m_address.UsesSentinel() || !m_watchers.empty()) return;
  for (const RedisEndpoint& sentinel : m_address.sentinels) {
    RedisAddress at{.host = sentinel.host, .port = sentinel.port, .password = m_address.sentinelPassword};
    auto watcher = std::make_unique<RedisSubscriber>(
        at, std::vector<std::string>{"+switch-master"}, std::vector<std::string>{},
        [this](const std::string&, const std::string& message) {
          // "<name> <old-ip> <old-port> <new-ip> <new-port>": connections to the old primary go, and
          // calls try the new one at once.
          if (!message.starts_with(m_address.masterName + " ")) return;
          // The new number makes every connection opened earlier stale. Idle ones are dropped when
          // acquire() meets them; those in use finish their call, return to the pool and are
          // dropped the same way.
          ++m_generation;
          std::lock_guard lock(m_lock);
          m_backoff = std::chrono::milliseconds(0);
          m_retryAt = {};
        },
        RedisSubscriber::OnResubscribed{}, m_options);
    (void)watcher->Start(std::chrono::milliseconds(0));
    // Kept even though it may not be subscribed yet: its thread goes on trying by itself.
    m_watchers.push_back(std::move(watcher));
  }
}

support::Status RedisPool::Connect() {
  std::unique_ptr<Connection> connection;
  // Opened before the lock is taken, so other callers do not wait for the network. The retry time
  // is not consulted: this call tries even during a backoff.
  support::Status opened = open(connection);
  std::lock_guard lock(m_lock);
  if (!opened) {
    m_lastFailure = opened.error().message();
    m_available = false;
    return opened;
  }
  m_idle.push_back(std::move(connection));
  ++m_open;
  m_backoff = std::chrono::milliseconds(0);
  m_retryAt = {};
  m_available = true;
  return {};
}

// With a firstBackoff of 100 ms, failures in a row give 100, 200, 400 ms and so on up to
// maxBackoff(). Until m_retryAt, acquire() opens no new connection.
void RedisPool::failed(const std::string& why) {
  // Under m_lock.
  m_backoff = m_backoff.count() == 0 ? m_options.firstBackoff : std::min(m_backoff * 2, maxBackoff());
  m_retryAt = std::chrono::steady_clock::now() + m_backoff;
  m_lastFailure = why;
  m_available = false;
}

support::Result<std::unique_ptr<RedisPool::Connection>> RedisPool::acquire() {
  std::unique_lock lock(m_lock);
  // Fixed once for the whole loop, so being woken without getting a connection does not extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + m_options.commandTimeout;
  for (;;) {
    // Idle connections are handed out even during a backoff, which only holds back opening new
    // ones. The most recently returned one goes first.
    if (!m_idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(m_idle.back());
      m_idle.pop_back();
      if (connection->generation == m_generation.load()) return connection;
      --m_open;  // opened before the sentinels named another primary
      continue;
    }
    // Fails at once with the last reason instead of letting each caller run into its own connect
    // timeout.
    if (std::chrono::steady_clock::now() < m_retryAt) return unavailable("store unavailable: " + m_lastFailure);
    if (m_open < m_options.connections) {
      // The place is counted before the lock is released, so threads opening at the same time
      // cannot exceed the limit together. The lock must go, as connecting may take as long as its
      // timeouts.
      ++m_open;
      lock.unlock();
      std::unique_ptr<Connection> connection;
      support::Status opened = open(connection);
      lock.lock();
      if (!opened) {
        // The reserved place is given back and one waiter woken, who may now use it.
        --m_open;
        // An error of another kind goes to the caller without delaying the next attempt.
        if (opened.error().kind() == ErrorKind::Unavailable) failed(opened.error().message());
        m_returned.notify_one();
        return std::unexpected(std::move(opened).error());
      }
      return connection;
    }
    if (m_returned.wait_until(lock, deadline) == std::cv_status::timeout) {
      return unavailable("store unavailable: every connection busy");
    }
  }
}

// Every connection from acquire() has to come back here, broken or not, or its place stays taken.
// One waiter is woken in both cases: it finds an idle connection or a free place.
void RedisPool::release(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(m_lock);
  if (connection->broken) {
    --m_open;
  } else {
    m_idle.push_back(std::move(connection));
  }
  m_returned.notify_one();
}

support::Result<RedisReply> RedisPool::call(Connection& connection, const std::vector<std::string>& args) {
  // The network exchange runs without m_lock, which is taken only afterwards to update the shared
  // state.
  support::Result<RedisReply> reply = runCommand(connection.context.get(), args);
  std::lock_guard lock(m_lock);
  if (reply && reply->IsError()) {
    // The server became a replica (a failover), or cannot serve yet (still loading its data, its
    // primary gone): nothing was done; the connection goes and the primary is found again.
    const std::string& text = reply->text;
    // Searched for anywhere in the text, because an error raised inside a script can have other
    // words before it.
    if (text.find("READONLY") != std::string::npos) {
      reply = unavailable("the store server is no longer the primary: " + text);
    } else if (text.starts_with("LOADING") || text.starts_with("MASTERDOWN")) {
      reply = unavailable("the store server cannot serve now: " + text);
    }
  }
  // Lost connections and the server states above are treated alike from here. Any other error
  // reply, such as one for a wrong type, still proves that the store answers and so ends the
  // backoff.
  if (!reply) {
    connection.broken = true;
    failed(reply.error().message());
  } else {
    m_backoff = std::chrono::milliseconds(0);
    m_available = true;
  }
  return reply;
}

support::Result<RedisReply> RedisPool::Command(const std::vector<std::string>& args) {
  metrics::StoreCallTimer timer;
  TRY_ASSIGN(std::unique_ptr<Connection> connection, acquire());
  support::Result<RedisReply> reply = call(*connection, args);
  release(std::move(connection));
  // An error reply is returned as a successful result, so callers must check IsError(); only the
  // timer counts it as not succeeded.
  if (reply && !reply->IsError()) timer.Succeeded();
  return reply;
}

support::Result<RedisReply> RedisPool::runScript(Connection& connection, const RedisScript& script,
                                                 const std::vector<std::string>& keys,
                                                 const std::vector<std::string>& args) {
  // The layout is command, script, number of keys, keys, arguments: two keys and three arguments
  // make eight entries. The count tells the server where the keys end.
  std::vector<std::string> command{"EVALSHA", script.sha1(), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  support::Result<RedisReply> reply = call(connection, command);
  // NOSCRIPT means that nothing was run, so sending the script again cannot apply it twice.
  if (reply && reply->IsError() && reply->text.starts_with("NOSCRIPT")) {
    // Unknown to this server (a restart, another server): sent in full once, which also loads it.
    command[0] = "EVAL";
    command[1] = script.source();
    reply = call(connection, command);
  }
  // The arguments may contain a token, so this joined copy is wiped before either return.
  wipe(command);
  // Unlike Command(), a script's error reply becomes a failed result, so callers of scripts need
  // no IsError() check.
  if (reply && reply->IsError()) return Fail("store script " + script.name() + " failed: " + reply->text);
  return reply;
}

support::Result<RedisReply> RedisPool::confirm(Connection& connection) {
  // A negative setting means finding out from the primary, 0 means no confirmation, and a positive
  // number is the count to wait for.
  int wanted = m_options.waitReplicas;
  if (wanted < 0) {
    // Replicas come and go: the primary is asked again now and then.
    if (std::chrono::steady_clock::now() - connection.roleAt > std::chrono::seconds(5)) {
      TRY_ASSIGN(RedisReply role, call(connection, {"ROLE"}));
      connection.replicas = std::max(replicasOfPrimary(role), 0);
      connection.roleAt = std::chrono::steady_clock::now();
    }
    // One confirmation is enough however many replicas there are: 3 replicas give 1, none gives 0.
    // A ROLE that was refused also counts as none.
    wanted = connection.replicas > 0 ? 1 : 0;
  }
  if (wanted == 0) return RedisReply{};
  // WAIT covers the writes made on its own connection, so it has to go over the one that made the
  // change.
  TRY_ASSIGN(RedisReply r, call(connection, {"WAIT", std::to_string(wanted), std::to_string(m_options.waitTimeout.count())}));
  if (r.type != RedisReply::Type::Integer || r.integer < wanted) {
    // This does not undo the change: it stays on the primary although the caller sees an error, so
    // a repeat may meet its own earlier write.
    return unavailable("the change was not confirmed by " + std::to_string(wanted) + " replica(s) of the store within " +
                       std::to_string(m_options.waitTimeout.count()) + " ms" + (r.IsError() ? ": " + r.text : ""));
  }
  return r;
}

support::Result<RedisReply> RedisPool::Run(const RedisScript& script, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) {
  return runScriptCall(script, keys, args, false);
}

support::Result<RedisReply> RedisPool::RunDurable(const RedisScript& script, const std::vector<std::string>& keys,
                                                  const std::vector<std::string>& args) {
  return runScriptCall(script, keys, args, true);
}

support::Result<RedisReply> RedisPool::runScriptCall(const RedisScript& script, const std::vector<std::string>& keys,
                                                     const std::vector<std::string>& args, bool durable) {
  metrics::StoreCallTimer timer;
  TRY_ASSIGN(std::unique_ptr<Connection> connection, acquire());
  support::Result<RedisReply> reply = runScript(*connection, script, keys, args);
  // Only a script that succeeded is confirmed. A missing confirmation replaces its reply, and the
  // connection is still released below.
  if (reply && durable) {
    if (support::Result<RedisReply> confirmed = confirm(*connection); !confirmed) reply = std::unexpected(std::move(confirmed).error());
  }
  release(std::move(connection));
  if (reply) timer.Succeeded();
  return reply;
}

support::Result<RedisReply> RedisPool::CommandDurable(const std::vector<std::string>& args) {
  metrics::StoreCallTimer timer;
  TRY_ASSIGN(std::unique_ptr<Connection> connection, acquire());
  support::Result<RedisReply> reply = call(*connection, args);
  // An error reply skips the wait and goes to the caller as it is.
  if (reply && !reply->IsError()) {
    if (support::Result<RedisReply> confirmed = confirm(*connection); !confirmed) reply = std::unexpected(std::move(confirmed).error());
  }
  release(std::move(connection));
  if (reply && !reply->IsError()) timer.Succeeded();
  return reply;
}

// Empties only the strings in this vector; the caller's own keys and arguments are separate copies
// and stay.
void RedisPool::wipe(std::vector<std::string>& texts) {
  for (std::string& text : texts) crypto::WipeString(text);
}

// ---- Subscriber ------------------------------------------------------------------------------------------

RedisSubscriber::RedisSubscriber(RedisAddress address, std::vector<std::string> channels,
                                 std::vector<std::string> patterns, OnMessage onMessage, OnResubscribed onResubscribed,
                                 RedisOptions options)
    : m_address(std::move(address)),
      m_channels(std::move(channels)),
      m_patterns(std::move(patterns)),
      m_onMessage(std::move(onMessage)),
      m_onResubscribed(std::move(onResubscribed)),
      m_options(options) {}

RedisSubscriber::~RedisSubscriber() {
  {
    // The flag and the descriptor are handled under one lock, as in subscribeOnce(): either that
    // method sees the flag, or the descriptor is already known here and gets shut down.
    std::lock_guard lock(m_lock);
    m_stopping = true;
    // A blocking read on the connection returns at once.
    if (const int fd = m_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  m_changed.notify_all();
  // Waits for a callback in progress, so the owner must not hold a lock here that its callback
  // needs.
  if (m_thread.joinable()) m_thread.join();
}

// To be called once, since assigning over a running thread ends the process. A failed status is
// not final: the thread keeps trying after `wait` has passed.
support::Status RedisSubscriber::Start(std::chrono::milliseconds wait) {
  m_thread = std::thread([this] { run(); });
  std::unique_lock lock(m_lock);
  if (m_changed.wait_for(lock, wait, [this] { return m_subscribed.load(); })) return {};
  return unavailable("store subscription not in place: " + (m_lastFailure.empty() ? "no answer" : m_lastFailure));
}

void RedisSubscriber::run() {
  std::chrono::milliseconds backoff{0};
  while (!m_stopping) {
    std::string why;
    // True comes back only after a subscription had been in place. Failures before that leave the
    // backoff as it is, so it keeps doubling.
    if (subscribeOnce(why) || m_stopping) {
      // The connection ended after it had been subscribed: try again at once, then back off.
      backoff = std::chrono::milliseconds(0);
    }
    if (m_stopping) break;
    {
      std::lock_guard lock(m_lock);
      m_lastFailure = why;
    }
    // Zero becomes firstBackoff, so a subscription that was lost is retried after the shortest
    // wait.
    backoff = backoff.count() == 0 ? m_options.firstBackoff : std::min(backoff * 2, backoffCap(m_address, m_options));
    std::unique_lock lock(m_lock);
    // The predicate is checked under m_lock, where the destructor sets the flag, so the wake-up
    // cannot be missed and stopping cuts the wait short.
    m_changed.wait_for(lock, backoff, [this] { return m_stopping.load(); });
  }
}

bool RedisSubscriber::subscribeOnce(std::string& why) {
  // With sentinels each attempt looks up the primary anew, so after a failover the subscription
  // moves to the new one.
  support::Result<ContextPtr> connected = connectTo(m_address, m_options, false);
  if (!connected) {
    why = connected.error().message();
    return false;
  }
  ContextPtr c = std::move(*connected);
  {
    std::lock_guard lock(m_lock);
    if (m_stopping) return false;
    m_fd = c->fd;
  }
  // Must run before the context closes its socket on return: the system may give the number to
  // another connection, which the destructor would then shut down.
  auto forget = [this] {
    std::lock_guard lock(m_lock);
    m_fd = -1;
    m_subscribed = false;
  };
  // The server confirms each name separately: two channels and one pattern make three replies,
  // sent before any of them can be taken for a message.
  std::size_t expected = 0;
  for (const auto& [verb, names] : {std::pair{"SUBSCRIBE", &m_channels}, std::pair{"PSUBSCRIBE", &m_patterns}}) {
    if (names->empty()) continue;
    std::vector<const char*> argv{verb};
    std::vector<std::size_t> lens{std::string_view(verb).size()};
    for (const std::string& n : *names) {
      argv.push_back(n.data());
      lens.push_back(n.size());
    }
    // Only queued here; the first redisGetReply below sends it.
    redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
    expected += names->size();
  }
  for (std::size_t confirmed = 0; confirmed < expected; ++confirmed) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK || raw == nullptr) {
      why = std::string("store subscription failed: ") + c->errstr;
      forget();
      return false;
    }
    freeReplyObject(raw);
  }
  // Subscribed: from here on reads wait for messages without a time limit (keepalive notices a dead
  // peer; the destructor shuts the socket down).
  redisSetTimeout(c.get(), timeval{0, 0});
  // The first subscription is not reported, as nothing could have been missed before it.
  const bool again = m_subscribedOnce;
  m_subscribedOnce = true;
  {
    std::lock_guard lock(m_lock);
    m_subscribed = true;
  }
  m_changed.notify_all();
  // Called with the subscription already in place: what is announced during the callback waits on
  // the socket and is read afterwards, leaving no gap.
  if (again && m_onResubscribed) m_onResubscribed();
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK || raw == nullptr) {
      why = std::string("store subscription lost: ") + c->errstr;
      forget();
      return true;
    }
    // Copied and freed before the callback, which runs on this thread and holds up later messages
    // until it returns.
    RedisReply message = copyReply(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    const auto& e = message.elements;
    // A channel message has the parts "message", channel, text; a pattern's has "pmessage",
    // pattern, channel, text. The pattern is dropped, so the callback gets channel and text in
    // both cases. Other replies are ignored.
    if (e.size() == 3 && e[0].text == "message") {
      m_onMessage(e[1].text, e[2].text);
    } else if (e.size() == 4 && e[0].text == "pmessage") {
      m_onMessage(e[2].text, e[3].text);
    }
  }
}

}  // namespace orv42::store
