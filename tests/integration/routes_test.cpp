// What HTTP clients see of the routes of the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends requests for various paths and methods and compares status, headers and body with fixed
// expectations. The table-driven suite runs every RouteCase against one shared server, so a case
// must not depend on what another left behind. The Routes tests each start their own server, where
// they compare two answers, change the Host header or the metrics path, or reuse a connection.
struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  int status;
  std::string location;  // for redirects
};

class DefaultRoutes : public ::testing::TestWithParam<RouteCase> {
 protected:
  // The process is started once before the suite's first case and stopped after its last, rather
  // than once per row of the table. It must be static, because gtest creates a new fixture object
  // for each case.
  static void SetUpTestSuite() { corvane_ = new Corvane(); }
  static void TearDownTestSuite() {
    delete corvane_;
    corvane_ = nullptr;
  }
  static Corvane* corvane_;
};
Corvane* DefaultRoutes::corvane_ = nullptr;

TEST_P(DefaultRoutes, Answer) {
  const auto& c = GetParam();
  auto response = Fetch(corvane_->port(), c.method, c.target);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, c.status);
  // An empty location means the header is not checked, not that it must be absent.
  if (!c.location.empty()) {
    EXPECT_EQ(response->Header("Location"), c.location);
  }
  if (c.status == 404) {
    EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response->body, "404 page not found\n");
  }
  // Applies on top of the status check: a HEAD answer has the status of a GET but must carry no
  // body.
  if (c.method == "HEAD") {
    EXPECT_EQ(response->body, "");
  }
}

// The path is cleaned before it is matched: /a/../metrics loses its dot segments and redirects to
// /metrics, with the query kept. Percent-encoding is decoded without a redirect: %69 is the letter
// i, so /metr%69cs is /metrics and answers 200, while %zz is not hexadecimal and gives 400.
INSTANTIATE_TEST_SUITE_P(Routing, DefaultRoutes,
                         ::testing::Values(RouteCase{"metrics_get", "GET", "/metrics", 200, ""},
                                           RouteCase{"metrics_post", "POST", "/metrics", 200, ""},
                                           RouteCase{"metrics_head", "HEAD", "/metrics", 200, ""},
                                           RouteCase{"metrics_put", "PUT", "/metrics", 200, ""},
                                           RouteCase{"metrics_with_slash_is_not_found", "GET", "/metrics/", 404, ""},
                                           RouteCase{"unknown_path", "GET", "/nothing/here", 404, ""},
                                           RouteCase{"dot_dot_redirects", "GET", "/a/../metrics", 301, "/metrics"},
                                           RouteCase{"double_slash_redirects", "GET", "//metrics", 301, "/metrics"},
                                           RouteCase{"dot_segment_redirects_with_query", "GET", "/./metrics?a=1&b=2",
                                                     301, "/metrics?a=1&b=2"},
                                           RouteCase{"redirect_keeps_trailing_slash", "GET", "/x//y/", 301, "/x/y/"},
                                           RouteCase{"percent_encoded_path", "GET", "/metr%69cs", 200, ""},
                                           RouteCase{"bad_percent_encoding", "GET", "/metrics%zz", 400, ""}),
                         [](const auto& test) { return test.param.name; });

TEST(Routes, HeadAnswersTheSameHeadersWithoutABody) {
  Corvane corvane;
  auto get = corvane.Get("/metrics");
  auto head = Fetch(corvane.port(), "HEAD", "/metrics");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->Header("Content-Type"), get->Header("Content-Type"));
  // HEAD must announce the length that GET delivers. This relies on both scrapes rendering equally
  // long pages, which holds for the default configuration because its page is constant text.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->body, "");
}

TEST(Routes, HostHeaderPlaysNoPart) {
  Corvane corvane;
  auto response = Fetch(corvane.port(), "GET", "/metrics", {{"Host", "elsewhere.example:9999"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(Routes, SubtreeMetricsPathServesEverythingBelowIt) {
  // The trailing slash turns the configured path into a prefix: /stats/anything is served, while
  // the bare /stats is redirected to the slashed form with its query intact.
  Corvane corvane({.extra_config = "metricsPath: /stats/\n"});
  auto below = corvane.Get("/stats/anything");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->status, 200);
  EXPECT_THAT(below->body, HasSubstr("exporter_status 1\n"));

  auto bare = corvane.Get("/stats?x=1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->Header("Location"), "/stats/?x=1");
}

TEST(Routes, KeepAliveConnectionServesSeveralRequests) {
  Corvane corvane;
  // One connection object carries all three requests, so an answer that is not cleanly delimited
  // would disturb the request after it.
  HttpConnection connection(corvane.port());
  for (int i = 0; i < 3; ++i) {
    auto response = connection.Request("GET", "/metrics");
    ASSERT_TRUE(response) << "request " << i;
    EXPECT_EQ(response->status, 200);
    EXPECT_THAT(response->body, HasSubstr("exporter_status 1\n"));
  }
}

}  // namespace
}  // namespace corvane::testing
