// Routing: exact and subtree patterns, longest match, fallback, cleaned-path redirects.
#include "internal/orv42/web/transport/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/web/frame/routes.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::web {
namespace {

Handler named(std::string name) {
  // The name is captured by value, so the handler stays usable after the call that made it; the
  // tests learn which route answered by reading the name back from the body.
  return [name](const Request&) {
    Response r;
    r.body = name;
    return r;
  };
}

Request get(std::string target) {
  Request r;
  r.method = "GET";
  r.target = target;
  // ParseTarget fills the path and the query, which would otherwise stay empty; a target that does
  // not parse is recorded as a failure, yet the request is still returned to the caller.
  EXPECT_TRUE(ParseTarget(target, r.path, r.rawQuery)) << target;
  return r;
}

TEST(CleanPathTest, RemovesDotSegmentsAndDoubledSlashes) {
  // A path that ends in a dot segment names a directory, so the result keeps its slash: "/a/b/.."
  // steps back over b to "/a/". Steps above the root are dropped, and a missing leading slash is
  // added.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},         {"//a//b", "/a/b"},     {"/a/./b", "/a/b"},     {"/a/../b", "/b"},
      {"/../../x", "/x"}, {"/a/b/", "/a/b/"}, {"/a/b/..", "/a/"},     {"/a/.", "/a/"},        {"a/b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(RouterTest, LongestMatchWinsAndSlashCatchesTheRest) {
  Router router;
  router.Handle("/", named("root"));
  router.Handle("/static/", named("static"));
  router.Handle("/static/special", named("special"));
  router.Handle("/api/identity", named("identity"));
  router.Handle("/api/identity/register", named("register"));
  // "/static/special" is registered without a trailing slash, so it matches that one path;
  // "/static/special/x" falls back to "/static/", the longest subtree pattern that covers it. The
  // query takes no part in the match.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "root"},
      {"/index.html", "root"},
      {"/static/orv.js", "static"},
      {"/static/", "static"},
      {"/static/special", "special"},
      {"/static/special/x", "static"},
      {"/api/identity", "identity"},
      {"/api/identity/", "root"},  // exact patterns do not match below themselves
      {"/api/identity/register", "register"},
      {"/api/identity?token=x", "identity"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(router.Serve(get(target)).body, want) << target;
  Router empty;
  EXPECT_EQ(empty.Serve(get("/x")).status, 404);
}

TEST(RouterTest, UncleanPathsAndSubtreeRootsAreRedirected) {
  Router router;
  router.Handle("/", named("root"));
  router.Handle("/verify/", named("verify"));
  router.Handle("/static/", named("static"));
  // Escapes are decoded before the path is cleaned: "/static/.%2F..%2Fx" becomes "/static/./../x"
  // and then "/x". The location is escaped again, since a raw carriage return and line feed there
  // would begin a header of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"/verify", "/verify/"},
      {"/verify?user=a.b", "/verify/?user=a.b"},
      {"/static", "/static/"},
      {"//static//orv.js", "/static/orv.js"},
      {"/static/../orv.html", "/orv.html"},
      {"/static/%2e%2e/orv.html", "/orv.html"},
      {"/static/.%2F..%2Fx", "/x"},
      {"/a//%0d%0aSet-Cookie:x", "/a/%0D%0ASet-Cookie:x"},  // control characters stay escaped
  };
  for (const auto& [target, location] : cases) {
    Response r = router.Serve(get(target));
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.Header("Location"), location) << target;
  }
  EXPECT_EQ(router.Serve(get("/verify/abc")).body, "verify");
}

TEST(RequestTest, QueryAndHeaderLookups) {
  Request r = get("/x?token=a%2Bb&token=second&empty=&plus=a+b");
  // The names differ only in case, so both entries fit the lookup, and the first one wins, as it
  // does for the repeated token parameter.
  r.headers = {{"x-access-token", "H"}, {"X-Access-Token", "later"}};
  EXPECT_EQ(r.Query("token"), "a+b");
  EXPECT_EQ(r.Query("plus"), "a b");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Header("X-ACCESS-TOKEN"), "H");
  std::string path, query;
  // A percent sign needs two hexadecimal digits after it: "zz" has none and "%4" breaks off after
  // one, and either makes the whole target fail.
  EXPECT_FALSE(ParseTarget("/bad%zz", path, query));
  EXPECT_FALSE(ParseTarget("/bad%4", path, query));
}

// A body that counts its decodings.
struct CountedBody {
  static inline std::atomic<int> decodings{0};
  std::string name{};
  support::Status Decode(std::string_view body) {
    // Counting comes before the empty check, so a decoding that fails counts too; the case without
    // a body still expects exactly one.
    ++decodings;
    if (body.empty()) return std::unexpected(support::Error("empty body"));
    name = std::string(body);
    return {};
  }
};

// Where each step of one request ran, and what it saw.
struct StepTrace {
  // Held around each access, since the steps may run on queue threads while the test's own thread
  // resets and reads the record.
  std::mutex lock;
  std::thread::id credential, placement, handler;
  bool credentialAsked = false;
  std::string handlerSaw;
};

Response serveWithin(Router& router, const Request& request) {
  // A promise cannot be copied, so the callback holds it through a shared pointer; that also keeps
  // it alive for an answer that arrives after the wait below gave up.
  auto promise = std::make_shared<std::promise<Response>>();
  std::future<Response> answer = promise->get_future();
  router.Serve(request, Responder([promise](Response r) { promise->set_value(std::move(r)); }));
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << request.target;
    return Response{};
  }
  return answer.get();
}

Request post(std::string target, std::string body, std::string token = {}) {
  Request r = get(std::move(target));
  r.method = "POST";
  r.body = std::move(body);
  if (!token.empty()) r.headers.emplace_back("X-Access-Token", token);
  return r;
}

// The body is decoded once and its record reaches the credential, the placement and the handler; with a
// shared store the checks that may ask it run on the store queue, never on the thread the request
// arrived on, and the operator's request skips the credential.
TEST(RouteTableTest, BodyDecodedOnceAndStoreChecksLeaveTheArrivingThread) {
  audit::Logger logger(false);
  TokenGuard guard(logger);
  guard.SetToken("operator-token");
  WorkQueue work(1, 4), files(1, 4), store(1, 4);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared store" : "own stores");
    Router router;
    std::vector<RouteRule> rules;
    RouteTable table(router, guard, work, files, rules, shared ? &store : nullptr);
    auto trace = std::make_shared<StepTrace>();
    table.AddWithBody<CountedBody>(
        {.pattern = "/decoded", .method = "POST"},
        {.credential =
             [trace](const Request&, const Decoded<CountedBody>& body) {
               std::lock_guard hold(trace->lock);
               trace->credential = std::this_thread::get_id();
               trace->credentialAsked = true;
               return body && body.body.name != "refused";
             },
         .placeBy =
             [trace](const Request&, const Decoded<CountedBody>& body) {
               std::lock_guard hold(trace->lock);
               trace->placement = std::this_thread::get_id();
               return body && body.body.name == "heavy" ? Placement::MemoryHard : Placement::Inline;
             },
         .handler = [trace](const Request&, Decoded<CountedBody>& body) {
           std::lock_guard hold(trace->lock);
           trace->handler = std::this_thread::get_id();
           trace->handlerSaw = body ? body.body.name : "error: " + body.status.error().message();
           return JSONReply(200, "{}");
         }});
    const std::thread::id arriving = std::this_thread::get_id();
    struct Case {
      Request request;
      int status;
      bool credentialAsked;
      std::string handlerSaw;
    };
    // A refused credential answers 401 before the handler sees anything. A body that fails to
    // decode does not end the request by itself: the operator's empty body still reaches the
    // handler, which is given the error.
    const Case cases[] = {
        {post("/decoded", "light"), 200, true, "light"},
        {post("/decoded", "heavy"), 200, true, "heavy"},
        {post("/decoded", "refused"), 401, true, ""},
        {post("/decoded", "", "operator-token"), 200, false, "error: empty body"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request.body);
      {
        std::lock_guard hold(trace->lock);
        // A default thread ID belongs to no running thread, so a step that did not run cannot pass
        // for one that ran on the arriving thread.
        trace->credential = trace->placement = trace->handler = std::thread::id();
        trace->credentialAsked = false;
        trace->handlerSaw.clear();
      }
      CountedBody::decodings = 0;
      const Response r = serveWithin(router, c.request);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(CountedBody::decodings.load(), 1);
      std::lock_guard hold(trace->lock);
      EXPECT_EQ(trace->credentialAsked, c.credentialAsked);
      EXPECT_EQ(trace->handlerSaw, c.handlerSaw);
      if (c.credentialAsked) {
        // With the shared store the left side must be false, without it true: the same comparison
        // covers both rounds of the outer loop.
        EXPECT_EQ(trace->credential == arriving, !shared);
      }
      if (c.status == 200) {
        EXPECT_EQ(trace->placement == arriving, !shared);
        // Light work runs where the checks ran; heavy work goes to the pool.
        if (c.handlerSaw == "heavy") {
          EXPECT_NE(trace->handler, trace->placement);
        } else {
          EXPECT_EQ(trace->handler, trace->placement);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv42::web
