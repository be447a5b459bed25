// The landing page at "/" and the icon at "/favicon.ico", as HTTP clients of the real binary see them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/corvane.hpp"
#include "support/count.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test sends real HTTP requests to a corvane process and compares the status, headers and
// bytes that come back. What a correct answer looks like sits in two helpers, one for the page
// markup and one for the plain 404, so a change to either answer is made in one place. Cases that
// work with the default settings share one server, while the link test starts its own because it
// changes the metrics path. The two parameterized suites take the same kind of request and differ
// only in the answer they expect.
constexpr const char* kPageType = "text/html; charset=UTF-8";
// In bytes. The HEAD test has no body to compare, so it relies on this number for Content-Length.
constexpr std::size_t kIconSize = 4286;

// Read from the source tree when the test runs, so the reference does not depend on what the
// server sends.
std::string BuiltInIcon() { return ReadFile(std::string(CORVANE_SOURCE_DIR) + "/src/server/assets/favicon.ico"); }

// Checks that `parts` occur in `text` in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  // End of the last match. Searching on from here keeps matches from overlapping: for the parts
  // "ab" and "b" in the text "ab", `at` is 2 after the first, and the second is reported missing.
  std::size_t at = 0;
  for (const auto& part : parts) {
    auto found = text.find(part, at);
    // Leaves this function before `at` is computed from npos; the caller carries on with its own
    // checks.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << text;
    at = found + part.size();
  }
}

// The page's elements, in document order, for a server named corvane whose metrics path is `link_target`.
void ExpectLandingPage(const std::string& page, const std::string& link_target) {
  // The ordered search would accept text before the first part, so the doctype is pinned to the
  // first byte here.
  EXPECT_THAT(page, StartsWith("<!DOCTYPE html>"));
  // Text between the parts is not checked, so whitespace and style rules may change freely.
  // CORVANE_VERSION is joined to its neighbours by the preprocessor and must be a string literal.
  ExpectInOrder(page, {
                          "<html>",
                          "<head>",
                          R"(<meta charset="UTF-8">)",
                          R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
                          R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)",
                          "<title>corvane</title>",
                          "<style>",
                          "@keyframes gradientShift",
                          "</style>",
                          "</head>",
                          "<body>",
                          "<h1>corvane</h1>",
                          "<ul>",
                          "<li><a href=\"" + link_target + "\">Metrics</a></li>",
                          "</ul>",
                          R"(<p class="version">Version: )" CORVANE_VERSION "</p>",
                          "</body>",
                          "</html>",
                      });
  // The ordered search would also pass over a second link, hence the count.
  EXPECT_EQ(Count(page, "<a "), 1U) << "the metrics link is the only one";
}

void ExpectNotFound(const HttpResponse& response) {
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.body, "404 page not found\n");
}

// One server for the read-only cases below, since the page and the icon never change once it serves;
// it is stopped when the test program ends.
const Corvane& SharedServer() {
  // Built on the first call, so a run filtered to the link test never starts it.
  static const Corvane corvane;
  return corvane;
}

TEST(LandingPage, ServesThePageAtTheRoot) {
  auto response = SharedServer().Get("/");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Type"), kPageType);
  ExpectLandingPage(response->body, "/metrics");
}

// `name` becomes the end of the test's name, as in
// LandingPage/SamePage.AnswersTheRootPageBytes/post, so it must be unique within its suite and
// hold only letters, digits and underscores.
struct PageRequest {
  std::string name;
  std::string method;
  std::string target;
};

class SamePage : public ::testing::TestWithParam<PageRequest> {};

TEST_P(SamePage, AnswersTheRootPageBytes) {
  // Only equality matters here; the markup of this reference is checked by the test above.
  auto reference = SharedServer().Get("/");
  auto response = Fetch(SharedServer().port(), GetParam().method, GetParam().target);
  ASSERT_TRUE(reference && response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Type"), kPageType);
  // A HEAD answer carries no body, yet its Content-Length must be the size a GET would deliver.
  if (GetParam().method == "HEAD") {
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(reference->body.size()));
  } else {
    EXPECT_EQ(response->body, reference->body);
  }
}

INSTANTIATE_TEST_SUITE_P(LandingPage, SamePage,
                         ::testing::Values(PageRequest{"query_string", "GET", "/?x=1"},
                                           PageRequest{"post", "POST", "/"},
                                           PageRequest{"delete_with_query", "DELETE", "/?a=1&b=2"},
                                           PageRequest{"head", "HEAD", "/"}),
                         [](const auto& test) { return test.param.name; });

// Paths match exactly: a trailing slash or a further segment makes a known path unknown, and a
// query string does not turn "/x" into the root.
class NotFound : public ::testing::TestWithParam<PageRequest> {};

TEST_P(NotFound, AnswersThePlain404) {
  auto response = Fetch(SharedServer().port(), GetParam().method, GetParam().target);
  ASSERT_TRUE(response);
  ExpectNotFound(*response);
}

INSTANTIATE_TEST_SUITE_P(LandingPage, NotFound,
                         ::testing::Values(PageRequest{"index_html", "GET", "/index.html"},
                                           PageRequest{"icon_with_slash", "GET", "/favicon.ico/"},
                                           PageRequest{"metrics_with_slash", "GET", "/metrics/"},
                                           PageRequest{"query_below_root", "GET", "/x?y=1"},
                                           PageRequest{"post_elsewhere", "POST", "/index.html"}),
                         [](const auto& test) { return test.param.name; });

TEST(Icon, IsTheBuiltInIconWhateverTheMethod) {
  const auto icon = BuiltInIcon();
  // Guards the reference, since comparing against a wrong file would prove nothing.
  ASSERT_EQ(icon.size(), kIconSize);
  // The closing GET shows that the POST and PUT before it changed nothing.
  for (const char* method : {"GET", "POST", "PUT", "GET"}) {
    auto response = Fetch(SharedServer().port(), method, "/favicon.ico");
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status, 200) << method;
    EXPECT_EQ(response->Header("Content-Type"), "image/x-icon") << method;
    // Compared as a plain condition so that a failure prints the size and not thousands of binary
    // bytes.
    EXPECT_TRUE(response->body == icon) << method << ": the icon bytes differ (" << response->body.size() << " bytes)";
  }
}

TEST(Icon, HeadAnswersHeadersWithoutABody) {
  auto response = Fetch(SharedServer().port(), "HEAD", "/favicon.ico");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(response->Header("Content-Length"), std::to_string(kIconSize));
  EXPECT_EQ(response->body, "");
}

TEST(LandingPageLink, MetricsPathStandsInTheLinkUnchanged) {
  // Inside YAML single quotes, & and " stand for themselves, so the path is /m&"x. The request
  // further down spells the quote as %22, so its 200 shows that the path is matched after
  // percent-decoding.
  Corvane corvane({.extra_config = "metricsPath: '/m&\"x'\n"});
  auto page = corvane.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  ExpectLandingPage(page->body, "/m&\"x");

  // The link leads to the metrics endpoint, and the default path is now just another unknown path.
  auto metrics = corvane.Get("/m&%22x");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, HasSubstr("exporter_status 1\n"));
  auto old_path = corvane.Get("/metrics");
  ASSERT_TRUE(old_path);
  ExpectNotFound(*old_path);
}

}  // namespace
}  // namespace corvane::testing
