// The pending-authentication store, the callback client and the expiry of a login, in process with
// a manual clock and a real loopback peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/http_server.h"
#include "internal/orv42/web/areas/login_approval/login_approval.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/server.h"
#include "tests/unit/common/capture.h"

namespace orv42::web {
namespace {

using namespace std::chrono_literals;

// Checks the stages of a login request: a result queue with one place, a PendingAuths store that
// drops entries when their time runs out, the HTTP callback that tells a login server the outcome,
// and a whole Server in which a login expires. The expiry tests move a ManualClock by hand, so
// deadlines fire inside Advance and nothing sleeps for them; the callback tests use real time
// against Peer, a small HttpServer on loopback. The last test covers WithStores, which hands work
// to a bounded queue.
TEST(ResultQueueTest, OneSlotThenFullAndClosedIsFull) {
  ResultQueue queue;
  EXPECT_FALSE(queue.Take());
  EXPECT_TRUE(queue.Offer({.Success = true, .Username = "a"}));
  EXPECT_FALSE(queue.Offer({.Success = true, .Username = "b"}));  // full
  EXPECT_EQ(queue.Take()->Username, "a");
  EXPECT_FALSE(queue.Take());
  queue.Close();
  EXPECT_FALSE(queue.Offer({.Success = true, .Username = "c"}));  // closed counts as full
}

AuthStore::NewLogin login(std::string code, std::string client = {}, std::size_t quota = 0) {
  return {.code = std::move(code),
          .username = "u:x.duvo",
          .serverAddr = "h:1",
          .serverID = "",
          .callbackURL = "http://h:1/auth-callback/x",
          .client = std::move(client),
          .clientQuota = quota};
}

TEST(PendingAuthsTest, DeadlinesRemovalsAndCapacity) {
  ManualClock clock;
  std::vector<std::string> expired;
  // A lifetime of 300 seconds, room for two entries, and a function called for an entry that
  // expires. Remove does not call it: b is removed below, yet expired ends up holding only a.
  PendingAuths store(clock, 300s, 2, [&](const PendingAuth& gone) { expired.push_back(gone.Code); });
  ASSERT_EQ(store.Start(login("a")), AuthStore::Started::Ok);
  clock.Advance(500ms);
  // 299.5 seconds are left and come out as 299, rounded down. Two layers are unwrapped: the outer
  // is the result of the call, the inner is empty when there is no such entry.
  EXPECT_EQ(store.Load("a")->value().SecondsLeft, 299);
  EXPECT_EQ(store.Load("a")->value().CallbackURL, "http://h:1/auth-callback/x");
  ASSERT_EQ(store.Start(login("b")), AuthStore::Started::Ok);
  EXPECT_EQ(store.Start(login("c")), AuthStore::Started::Full);  // nothing stored
  EXPECT_EQ(store.size(), 2u);
  // Only the party that removes an entry gets true, and nothing can be offered to it afterwards.
  EXPECT_TRUE(*store.Remove("b"));
  EXPECT_FALSE(*store.Remove("b"));
  EXPECT_FALSE(*store.OfferResult("b", {}));
  EXPECT_FALSE(store.Load("b")->has_value());
  EXPECT_EQ(clock.pending(), 1u);  // the removed entry's deadline went with it
  // This brings a to 299.5 seconds, still alive; the next half second reaches exactly 300 and it
  // expires.
  clock.Advance(299s);
  EXPECT_FALSE(store.Load("a")->value().Expired);
  EXPECT_TRUE(expired.empty());
  clock.Advance(500ms);
  EXPECT_EQ(expired, std::vector<std::string>{"a"});
  EXPECT_FALSE(store.Load("a")->has_value());
}

TEST(ServerAddressTest, HostWithOptionalPortOnly) {
  // The accepted forms are a name, an IPv4 address or a bracketed IPv6 address, each with an
  // optional port, where 0 and 65536 are out of range. Characters that could change the meaning of
  // the callback URL built from the address, such as a slash, an @, a CR LF or a zone after %,
  // make it invalid.
  const std::pair<const char*, bool> cases[] = {
      {"login.example.org", true}, {"login.example.org:8443", true}, {"127.0.0.1:9000", true}, {"[::1]:9000", true},
      {"[2001:db8::1]", true},     {"localhost", true},              {"", false},               {"host:", false},
      {"host:0", false},           {"host:65536", false},            {"a/b", false},           {"a?b", false},
      {"a#b", false},              {"user@host", false},             {"a b", false},           {"[::1", false},
      {"[nothost]:1", false},      {"-bad.example", false},          {"a..b", false},          {"h:1:2", false},
      {"host\r\nX: y", false},     {"[::1%eth0]:80", false},     {"[fe80::1%<script>]", false},
      {"[::1%/../x?y#]:80", false},
  };
  for (const auto& [address, valid] : cases) EXPECT_EQ(ValidServerAddress(address), valid) << address;
}

// A login server on loopback that answers each callback with the given status (or never).
class Peer {
 public:
  explicit Peer(int status, bool answer = true) {
    m_http = std::make_unique<HttpServer>([this, status, answer](const Request& r, Responder respond) {
      // Runs on the server's single loop, so requests need no lock among themselves; a test reads
      // the vectors only after its callback has completed.
      m_bodies.push_back(std::string(r.body));
      m_paths.push_back(r.path);
      if (answer) {
        Response reply;
        reply.status = status;
        if (status == 302) reply.SetHeader("Location", "/elsewhere");
        respond(reply);
      } else {
        m_held.push_back(respond);  // never answered while the test runs
      }
    }, HttpServerOptions{.ioThreads = 1});
    EXPECT_TRUE(m_http->Listen("127.0.0.1:0"));
    m_http->Start();
  }
  ~Peer() {
    // Stopped first, so that the loop no longer adds to m_held while it is being cleared.
    m_http->Stop();
    // A held responder keeps its connection alive: it must go while the server's I/O context exists.
    m_held.clear();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(m_http->Port()); }
  std::vector<std::string> m_bodies, m_paths;

 private:
  // Declared before m_http and so destroyed after it by default, which is why the destructor
  // clears it by hand.
  std::vector<Responder> m_held;
  std::unique_ptr<HttpServer> m_http;
};

support::Status callAndWait(const std::string& url, const AuthCallback& body, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::promise<support::Status> done;
  sendCallback(io.get_executor(), url, body, [&](support::Status s) { done.set_value(std::move(s)); }, limit);
  // Runs the callback on this thread and returns once nothing is left to do, by which time the
  // completion has set the promise; one that was never called would leave get() blocking.
  io.run();
  return done.get_future().get();
}

TEST(SendCallbackTest, OnlyStatus200CountsAndTheLimitHolds) {
  const AuthCallback body{.Code = "c0de", .Success = true, .Username = "u:x.duvo", .Pepper = "ab", .Reason = {}};
  // An empty Reason is left out of the JSON, whereas verified is written even when false.
  EXPECT_EQ(body.ToJSON(), R"({"code":"c0de","success":true,"username":"u:x.duvo","pepper":"ab","verified":false})");
  {
    Peer ok(200);
    EXPECT_TRUE(callAndWait(CallbackURL(ok.addr(), "c0de"), body, 2s));
    ASSERT_EQ(ok.m_bodies.size(), 1u);
    EXPECT_EQ(ok.m_bodies[0], body.ToJSON());
    EXPECT_EQ(ok.m_paths[0], "/auth-callback/c0de");
  }
  {
    Peer redirect(302);  // not followed
    support::Status s = callAndWait(CallbackURL(redirect.addr(), "c0de"), body, 2s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "callback returned status 302");
  }
  {
    Peer silent(200, false);
    const auto start = std::chrono::steady_clock::now();
    support::Status s = callAndWait(CallbackURL(silent.addr(), "c0de"), body, 300ms);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("deadline"), std::string::npos) << s.error().message();
    // Only a lower bound: it shows that the call did wait out its limit, and a slow machine cannot
    // make it fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  support::Status refused = callAndWait("http://127.0.0.1:1/auth-callback/x", body, 2s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("dial"), std::string::npos) << refused.error().message();
}

TEST(SendCallbackTest, AtMostSoManyAtOnceAndTheNextFailsAtOnce) {
  const AuthCallback body{.Code = "c0de", .Success = true, .Username = "u:x.duvo", .Pepper = {}, .Reason = {}};
  boost::asio::io_context io;
  std::atomic<std::size_t> finished{0};
  std::promise<support::Status> beyond;
  std::thread runner;
  {
    Peer silent(200, false);
    for (std::size_t i = 0; i < kMaxCallbacksInFlight; ++i) {
      // The io context is not running yet, so no network step of these can complete and they all
      // count as in flight when the extra one starts. The 60 second limit keeps them open through
      // the checks below.
      sendCallback(io.get_executor(), CallbackURL(silent.addr(), "c0de"), body, [&](support::Status) { ++finished; }, 60s);
    }
    // The limit counts when a callback starts: one more is refused before it connects anywhere.
    sendCallback(io.get_executor(), CallbackURL(silent.addr(), "c0de"), body,
                 [&](support::Status s) { beyond.set_value(std::move(s)); }, 60s);
    runner = std::thread([&] { io.run(); });
    std::future<support::Status> refused = beyond.get_future();
    // No ASSERT here: the runner thread must be joined below whatever happens.
    const bool ready = refused.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "the callback beyond the limit was not refused";
    if (ready) {
      const support::Status s = refused.get();
      EXPECT_FALSE(s);
      if (!s) {
        EXPECT_EQ(s.error().message(), "too many callbacks in flight");
      }
    }
    EXPECT_EQ(finished.load(), 0u);
  }
  // The login server went away: every held callback fails (at the latest at its deadline) and gives
  // its place back.
  runner.join();
  EXPECT_EQ(finished.load(), kMaxCallbacksInFlight);
  // A callback that goes through now shows that the places were given back.
  Peer ok(200);
  EXPECT_TRUE(callAndWait(CallbackURL(ok.addr(), "c0de"), body, 2s));
}

// The value of one series of the process's metrics as a scrape shows it ("name{labels}" as written).
double MetricValue(const std::string& series) {
  const std::string text = metrics::Exposition();
  // The newline and the space pin the match to a sample line with exactly this name, so HELP and
  // TYPE lines are passed over. The value starts after both: for orv42_logins_pending, 20
  // characters long, at offset 22 from the match. A series that is not there gives -1.
  const std::size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST(LoginExpiryTest, TheTimerRemovesTheLoginAndWritesOneLine) {
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  char tmpl[] = "/tmp/orv42-login-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::current_path(dir);
  {
    ManualClock clock;
    audit::Logger logger(true);
    Server server({}, false, logger, ServerOptions{.clock = &clock});
    Request init;
    init.method = "POST";
    init.target = init.path = "/api/auth/init";
    init.headers = {{"Host", "127.0.0.1:9990"}};
    init.body.assign(R"({"username":"u.v:a-b-c.duvo","server_addr":"127.0.0.1:1"})");
    const std::string expired = "orv42_logins_ended_total{outcome=\"expired\"}";
    // The counter belongs to the process and may already hold earlier expiries, so only the
    // difference is checked. The series has to be in the exposition beforehand, as a missing one
    // would read -1 and spoil the sum.
    const double expiredBefore = MetricValue(expired);
    orv42::testing::CaptureFd err(2);
    Response started = server.Serve(init);
    ASSERT_EQ(started.status, 200) << started.body;
    // One nanosecond short of the 300 second lifetime the login must still be pending; the next
    // step lands on the deadline exactly.
    clock.Advance(300s - 1ns);
    EXPECT_EQ(server.loginApproval().pendingAuths().size(), 1u);
    EXPECT_EQ(MetricValue("orv42_logins_pending"), 1);
    clock.Advance(1ns);
    EXPECT_EQ(server.loginApproval().pendingAuths().size(), 0u);
    // Another hour shows that nothing fires a second time.
    clock.Advance(3600s);
    // Counted once as expired, and no longer pending.
    EXPECT_EQ(MetricValue(expired), expiredBefore + 1);
    EXPECT_EQ(MetricValue("orv42_logins_pending"), 0);
    const std::string text = err.Finish();
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = text.find("] API_AUTH_EXPIRED: Auth request expired - code=", pos)) != std::string::npos;
         ++pos) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
  }
  fs::current_path(old);
  fs::remove_all(dir);
}

// A completion that must change a shared store never calls it on the thread it arrived on: with the
// store queue full it waits for a place there instead.
TEST(WithStoresTest, AFullStoreQueueIsWaitedForNotBypassed) {
  audit::Logger logger(false);
  TokenGuard guard(logger);
  ServerConfig config;
  ManualClock clock;
  boost::asio::io_context io;
  WorkQueue work(1, 1), files(1, 1), store(1, 1);
  Pages pages(FileSet{}, false);
  const AreaContext context{.audit = logger,
                            .guard = guard,
                            .config = config,
                            .clock = clock,
                            .io = io,
                            .work = work,
                            .files = files,
                            .store = &store,
                            .baseURL = [](const Request&) { return std::string(); },
                            .pages = pages};
  // The store's one worker busy and its one waiting place taken.
  std::promise<void> release, started;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> busy = started.get_future();
  ASSERT_TRUE(store.TryPost([&started, released] {
    started.set_value();
    released.wait();
  }));
  // Until the worker has taken the first job, that job may still hold the one waiting place, and
  // the TryPost below would fail.
  ASSERT_EQ(busy.wait_for(30s), std::future_status::ready) << "the store's worker never started";
  ASSERT_TRUE(store.TryPost([] {}));

  std::promise<std::thread::id> ran;
  std::future<std::thread::id> ranOn = ran.get_future();
  WithStores(context, [&ran] { ran.set_value(std::this_thread::get_id()); });
  // Nothing runs io yet, so work that waits for a place cannot have run; had WithStores called it
  // directly, the future would be ready already.
  EXPECT_EQ(ranOn.wait_for(0s), std::future_status::timeout) << "ran on the calling thread with the queue full";

  // Keeps io.run() from returning while there is nothing to do, so the executor thread is still
  // there when the store has room.
  auto keep = boost::asio::make_work_guard(io);
  std::thread executor([&io] { io.run(); });
  release.set_value();
  ASSERT_EQ(ranOn.wait_for(30s), std::future_status::ready) << "the work never ran";
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
  keep.reset();
  io.stop();
  executor.join();
  store.Stop();
}

}  // namespace
}  // namespace orv42::web
