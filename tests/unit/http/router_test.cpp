/*
 * Checks which handler a request path reaches and when the router answers by itself with a
 * redirect or a 404. Patterns are registered with handlers that write their own pattern into the
 * body, so a test can read from the response who answered. Requests are built in memory and passed
 * straight to the router, with no socket involved. Each fixture test starts with an empty router
 * and registers its patterns before it routes.
 */
#include "lib/http/router.hpp"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

struct Routed {
  int status;
  std::string handler;   // which handler answered; empty for the router's own answers
  std::string location;  // Location of a redirect
};

class RouterTest : public ::testing::Test {
 protected:
  void Register(const std::string& pattern) {
    // Handle returns an error or nothing, so false means that the pattern was accepted. The
    // pattern is captured by copy because the handler outlives this call.
    ASSERT_FALSE(router_.Handle(pattern, [pattern](const Request&, Response& res) { res.body = pattern; }));
  }

  Routed Route(const std::string& method, const std::string& path, const std::string& query = "") {
    Request request;
    request.method = method;
    request.path = path;
    request.raw_query = query;
    Response response;
    router_.Serve(request, response);
    // The handlers registered here leave the status at its 200, so another status must come from
    // the router, and its body is dropped.
    bool answered_by_router = response.status != 200;
    return {response.status, answered_by_router ? "" : response.body, std::string(response.Header("Location"))};
  }

  Router router_;
};

// A pattern ending in a slash covers everything below it, and the longest match wins:
// "/api/v1/y/z" fits "/", "/api/" and "/api/v1/" and goes to the last. "/metrics" matches only
// itself, so "/metrics/" falls through to "/".
TEST_F(RouterTest, ExactSubtreeAndMostSpecificMatch) {
  Register("/metrics");
  Register("/");
  Register("/favicon.ico");
  Register("/api/");
  Register("/api/v1/");

  struct Case {
    std::string path;
    int status;
    std::string handler;
  } cases[] = {
      {"/metrics", 200, "/metrics"}, {"/metrics/", 200, "/"},
      {"/metrics/x", 200, "/"},      {"/favicon.ico", 200, "/favicon.ico"},
      {"/anything", 200, "/"},       {"/api/", 200, "/api/"},
      {"/api/x", 200, "/api/"},      {"/api/v1/y/z", 200, "/api/v1/"},
  };
  for (const auto& c : cases) {
    auto routed = Route("GET", c.path);
    EXPECT_EQ(routed.status, c.status) << c.path;
    EXPECT_EQ(routed.handler, c.handler) << c.path;
  }
}

TEST_F(RouterTest, RegistrationOrderDoesNotMatter) {
  Register("/a/b/");
  Register("/a/");
  EXPECT_EQ(Route("GET", "/a/b/c").handler, "/a/b/");
  EXPECT_EQ(Route("GET", "/a/c").handler, "/a/");
}

TEST_F(RouterTest, WithoutACatchAllUnknownPathsAreNotFound) {
  Register("/metrics");
  EXPECT_EQ(Route("GET", "/other").status, 404);
  EXPECT_EQ(Route("GET", "/metrics/").status, 404);
}

TEST_F(RouterTest, UncleanPathsRedirectToTheCleanFormWithTheQuery) {
  Register("/metrics");
  Register("/");
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  } cases[] = {
      {"//metrics", "", "/metrics"},
      {"/a/../metrics", "", "/metrics"},
      {"/./metrics", "x=1", "/metrics?x=1"},
      {"/a/b/..//c/", "", "/a/c/"},
      {"/../../", "", "/"},
      {"/a b/../c d", "", "/c%20d"},
  };
  for (const auto& c : cases) {
    auto routed = Route("GET", c.path, c.query);
    EXPECT_EQ(routed.status, 301) << c.path;
    EXPECT_EQ(routed.location, c.location) << c.path;
  }
}

TEST_F(RouterTest, SubtreePatternRedirectsItsBareForm) {
  Register("/stats/");
  auto routed = Route("GET", "/stats", "q=1");
  EXPECT_EQ(routed.status, 301);
  EXPECT_EQ(routed.location, "/stats/?q=1");
  EXPECT_EQ(Route("GET", "/stats/x").handler, "/stats/");
}

// Cleaning would have answered with a 301 to "/metrics". Left as it is, "//metrics" differs from
// the exact pattern, so the catch-all takes it.
TEST_F(RouterTest, ConnectIsNotCleaned) {
  Register("/");
  Register("/metrics");
  auto routed = Route("CONNECT", "//metrics");
  EXPECT_EQ(routed.status, 200);
  EXPECT_EQ(routed.handler, "/");
}

TEST_F(RouterTest, EveryMethodReachesTheSameHandler) {
  Register("/metrics");
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    EXPECT_EQ(Route(method, "/metrics").handler, "/metrics") << method;
  }
}

TEST_F(RouterTest, RefusesBadOrDuplicatePatterns) {
  Register("/metrics");
  auto noop = [](const Request&, Response&) {};
  // Here true means refused: a duplicate, an empty pattern, then one without a leading slash.
  EXPECT_TRUE(router_.Handle("/metrics", noop));
  EXPECT_TRUE(router_.Handle("", noop));
  EXPECT_TRUE(router_.Handle("metrics", noop));
}

TEST(CleanPath, KeepsTheTrailingSlash) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("a/b"), "/a/b");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b/");
  // The "." is dropped and ".." takes back "b", while the slash at the end survives.
  EXPECT_EQ(CleanPath("/a/./b/../"), "/a/");
  EXPECT_EQ(CleanPath("/.."), "/");
}

}  // namespace
}  // namespace corvane::http
