// Routing: exact and subtree patterns, longest match, fallback, cleaned-path redirects.
#include "internal/orv42/web/transport/router.h"

#include <gtest/gtest.h>

namespace orv42::web {
namespace {

Handler named(std::string name) {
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
  EXPECT_TRUE(ParseTarget(target, r.path, r.rawQuery)) << target;
  return r;
}

TEST(CleanPathTest, RemovesDotSegmentsAndDoubledSlashes) {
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
  r.headers = {{"x-access-token", "H"}, {"X-Access-Token", "later"}};
  EXPECT_EQ(r.Query("token"), "a+b");
  EXPECT_EQ(r.Query("plus"), "a b");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Header("X-ACCESS-TOKEN"), "H");
  std::string path, query;
  EXPECT_FALSE(ParseTarget("/bad%zz", path, query));
  EXPECT_FALSE(ParseTarget("/bad%4", path, query));
}

}  // namespace
}  // namespace orv42::web
