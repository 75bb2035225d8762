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

std::unexpected<support::Error> unavailable(std::string why) { return Fail(std::move(why), ErrorKind::Unavailable); }

// A decimal number in [low, high], all of the text.
bool parseNumber(std::string_view text, int low, int high, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

// %XX escapes decoded (a password may hold any byte); false on a broken escape.
bool percentDecode(std::string_view text, std::string& out) {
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

timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{.tv_sec = static_cast<time_t>(ms.count() / 1000), .tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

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
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (reply == nullptr) return unavailable(std::string("store connection lost: ") + (c->errstr[0] ? c->errstr : "no reply"));
  RedisReply out = copyReply(reply);
  freeReplyObject(reply);
  return out;
}

// A connected context, authenticated when the address has a password; selectDB picks the database.
support::Result<ContextPtr> connectTo(const RedisAddress& address, const RedisOptions& options, bool selectDB) {
  ContextPtr c(redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(options.connectTimeout)));
  if (!c) return unavailable("cannot reach the store at " + address.Describe() + ": out of memory");
  if (c->err) return unavailable("cannot reach the store at " + address.Describe() + ": " + c->errstr);
  redisSetTimeout(c.get(), toTimeval(options.commandTimeout));
  redisEnableKeepAlive(c.get());
  if (!address.password.empty()) {
    std::vector<std::string> auth{"AUTH", address.password};
    support::Result<RedisReply> r = runCommand(c.get(), auth);
    crypto::WipeString(auth[1]);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->IsError()) return Fail("the store at " + address.Describe() + " refused the password: " + r->text);
  }
  if (selectDB && address.db != 0) {
    support::Result<RedisReply> r = runCommand(c.get(), {"SELECT", std::to_string(address.db)});
    if (!r) return std::unexpected(std::move(r).error());
    if (r->IsError()) return Fail("the store at " + address.Describe() + " refused the database: " + r->text);
  }
  // A server that wants a password and got none answers its first command with NOAUTH.
  support::Result<RedisReply> ping = runCommand(c.get(), {"PING"});
  if (!ping) return std::unexpected(std::move(ping).error());
  if (ping->IsError()) return Fail("the store at " + address.Describe() + " refused this client: " + ping->text);
  return c;
}

}  // namespace

std::int64_t RedisReply::Number() const {
  if (type == Type::Integer) return integer;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::string RedisAddress::Describe() const {
  const bool v6 = host.find(':') != std::string::npos;
  return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(db);
}

support::Result<RedisAddress> ParseStoreURL(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  auto invalid = [](std::string_view why) {
    return Fail("invalid store address (want redis://[:PASSWORD@]HOST:PORT[/DB]): " + std::string(why),
                ErrorKind::InvalidInput);
  };
  if (!url.starts_with(scheme)) return invalid("it must start with redis://");
  std::string_view rest = url.substr(scheme.size());
  RedisAddress address;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (!userinfo.starts_with(':')) return invalid("the password goes after a colon (:PASSWORD@); user names are not supported");
    if (!percentDecode(userinfo.substr(1), address.password)) return invalid("a broken %-escape in the password");
    if (address.password.empty()) return invalid("an empty password");
  }
  std::string_view hostport = rest;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && !parseNumber(db, 0, 1000000, address.db)) return invalid("the database must be a number");
  }
  std::string_view port;
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return invalid("an unclosed [ in the host");
    address.host = std::string(hostport.substr(1, close - 1));
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid("text after the host");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = hostport.find(':');
    address.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (address.host.empty()) return invalid("no host");
  for (char c : address.host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return invalid("a character the host cannot have");
  }
  if (!port.empty() && !parseNumber(port, 1, 65535, address.port)) return invalid("the port must be 1-65535");
  return address;
}

RedisScript::RedisScript(std::string_view name, std::string_view source) : m_name(name), m_source(source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(m_source.data(), m_source.size(), digest, &len, EVP_sha1(), nullptr);
  m_sha1 = support::HexEncode(std::span<const std::uint8_t>(digest, len));
}

// ---- Pool ------------------------------------------------------------------------------------------------

struct RedisPool::Connection {
  ContextPtr context;
  bool broken = false;
};

RedisPool::RedisPool(RedisAddress address, RedisOptions options)
    : m_address(std::move(address)), m_options(options) {}

RedisPool::~RedisPool() = default;

support::Status RedisPool::open(std::unique_ptr<Connection>& out) const {
  TRY_ASSIGN(ContextPtr context, connectTo(m_address, m_options, true));
  out = std::make_unique<Connection>();
  out->context = std::move(context);
  return {};
}

support::Status RedisPool::Connect() {
  std::unique_ptr<Connection> connection;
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

void RedisPool::failed(const std::string& why) {
  // Under m_lock.
  m_backoff = m_backoff.count() == 0 ? m_options.firstBackoff : std::min(m_backoff * 2, m_options.maxBackoff);
  m_retryAt = std::chrono::steady_clock::now() + m_backoff;
  m_lastFailure = why;
  m_available = false;
}

support::Result<std::unique_ptr<RedisPool::Connection>> RedisPool::acquire() {
  std::unique_lock lock(m_lock);
  const auto deadline = std::chrono::steady_clock::now() + m_options.commandTimeout;
  for (;;) {
    if (!m_idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(m_idle.back());
      m_idle.pop_back();
      return connection;
    }
    if (std::chrono::steady_clock::now() < m_retryAt) return unavailable("store unavailable: " + m_lastFailure);
    if (m_open < m_options.connections) {
      ++m_open;
      lock.unlock();
      std::unique_ptr<Connection> connection;
      support::Status opened = open(connection);
      lock.lock();
      if (!opened) {
        --m_open;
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
  support::Result<RedisReply> reply = runCommand(connection.context.get(), args);
  std::lock_guard lock(m_lock);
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
  if (reply && !reply->IsError()) timer.Succeeded();
  return reply;
}

support::Result<RedisReply> RedisPool::Run(const RedisScript& script, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) {
  metrics::StoreCallTimer timer;
  std::vector<std::string> command{"EVALSHA", script.sha1(), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  TRY_ASSIGN(std::unique_ptr<Connection> connection, acquire());
  support::Result<RedisReply> reply = call(*connection, command);
  if (reply && reply->IsError() && reply->text.starts_with("NOSCRIPT")) {
    // Unknown to this server (a restart, another server): sent in full once, which also loads it.
    command[0] = "EVAL";
    command[1] = script.source();
    reply = call(*connection, command);
  }
  release(std::move(connection));
  wipe(command);
  if (reply && reply->IsError()) return Fail("store script " + script.name() + " failed: " + reply->text);
  if (reply) timer.Succeeded();
  return reply;
}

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
    std::lock_guard lock(m_lock);
    m_stopping = true;
    // A blocking read on the connection returns at once.
    if (const int fd = m_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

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
    if (subscribeOnce(why) || m_stopping) {
      // The connection ended after it had been subscribed: try again at once, then back off.
      backoff = std::chrono::milliseconds(0);
    }
    if (m_stopping) break;
    {
      std::lock_guard lock(m_lock);
      m_lastFailure = why;
    }
    backoff = backoff.count() == 0 ? m_options.firstBackoff : std::min(backoff * 2, m_options.maxBackoff);
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, backoff, [this] { return m_stopping.load(); });
  }
}

bool RedisSubscriber::subscribeOnce(std::string& why) {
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
  auto forget = [this] {
    std::lock_guard lock(m_lock);
    m_fd = -1;
    m_subscribed = false;
  };
  std::size_t expected = 0;
  for (const auto& [verb, names] : {std::pair{"SUBSCRIBE", &m_channels}, std::pair{"PSUBSCRIBE", &m_patterns}}) {
    if (names->empty()) continue;
    std::vector<const char*> argv{verb};
    std::vector<std::size_t> lens{std::string_view(verb).size()};
    for (const std::string& n : *names) {
      argv.push_back(n.data());
      lens.push_back(n.size());
    }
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
  const bool again = m_subscribedOnce;
  m_subscribedOnce = true;
  {
    std::lock_guard lock(m_lock);
    m_subscribed = true;
  }
  m_changed.notify_all();
  if (again && m_onResubscribed) m_onResubscribed();
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK || raw == nullptr) {
      why = std::string("store subscription lost: ") + c->errstr;
      forget();
      return true;
    }
    RedisReply message = copyReply(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    const auto& e = message.elements;
    if (e.size() == 3 && e[0].text == "message") {
      m_onMessage(e[1].text, e[2].text);
    } else if (e.size() == 4 && e[0].text == "pmessage") {
      m_onMessage(e[2].text, e[3].text);
    }
  }
}

}  // namespace orv42::store
