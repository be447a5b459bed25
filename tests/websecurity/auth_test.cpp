// Basic authentication and the configured headers over plain HTTP: every route is behind the check,
// a refused request collects nothing and takes no rate-limit token, every answer has the headers, and a
// flood of wrong passwords takes no more than the processors while remembered credentials keep passing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "support/certificates.hpp"
#include "support/corvane.hpp"
#include "support/footprint.hpp"
#include "support/shell.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kCollected = "Connecting to libvirt URI: test:///default";
// base64 of "alice:open sesame", "alice:open sesam" and "bob:open sesame"
constexpr const char* kRight = "Basic YWxpY2U6b3BlbiBzZXNhbWU=";
constexpr const char* kWrong = "Basic YWxpY2U6b3BlbiBzZXNhbQ==";
constexpr const char* kUnknown = "Basic Ym9iOm9wZW4gc2VzYW1l";

class BasicAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hash_ = new std::string(BcryptHash("alice", "open sesame")); }
  static void TearDownTestSuite() { delete hash_; }

  // corvane with a web configuration of user alice and two headers.
  static CorvaneOptions Options(std::vector<std::string> args = {}) {
    return {.args = std::move(args),
            .extra_config = "web_config_file: web.yml\n",
            .files = {{"web.yml", "basic_auth_users:\n  alice: '" + *hash_ +
                                      "'\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                                      "    Strict-Transport-Security: max-age=31536000\n"}}};
  }

  static void ExpectHeaders(const HttpResponse& response, const std::string& what) {
    EXPECT_EQ(response.Header("X-Frame-Options"), "deny") << what;
    EXPECT_EQ(response.Header("Strict-Transport-Security"), "max-age=31536000") << what;
  }

 private:
  static inline std::string* hash_ = nullptr;
};

TEST_F(BasicAuth, EveryRouteAsksForCredentialsAndCollectsNothingWithoutThem) {
  Corvane corvane(Options());
  for (const std::string target : {"/metrics", "/", "/favicon.ico", "/nothing", "//metrics"}) {
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"Authorization", kWrong}}, {{"Authorization", kUnknown}}, {{"Authorization", "Bearer x"}}}) {
      auto response = corvane.Get(target, headers);
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, 401) << target;
      EXPECT_EQ(response->Header("WWW-Authenticate"), "Basic") << target;
      EXPECT_EQ(response->body, "Unauthorized\n") << target;
      ExpectHeaders(*response, target);
    }
  }
  EXPECT_THAT(corvane.Log(), Not(HasSubstr(kCollected)));

  const struct {
    std::string target;
    int status;
  } allowed[] = {{"/metrics", 200}, {"/", 200}, {"/favicon.ico", 200}, {"/nothing", 404}, {"//metrics", 301}};
  for (const auto& c : allowed) {
    auto response = corvane.Get(c.target, {{"Authorization", kRight}});
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    ExpectHeaders(*response, c.target);
  }
  EXPECT_THAT(corvane.Log(), HasSubstr(kCollected));
  // No password, hash or user's secret in the log.
  EXPECT_THAT(corvane.Log(), Not(HasSubstr("$2y$")));
  EXPECT_THAT(corvane.Log(), Not(HasSubstr("sesame")));
}

TEST_F(BasicAuth, ARefusedRequestTakesNoRateLimitToken) {
  Corvane corvane(Options({"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"}));
  HttpConnection connection(corvane.port());
  for (int i = 0; i < 5; ++i) {
    auto refused = connection.Request("GET", "/metrics", {{"Authorization", kWrong}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  auto first = connection.Request("GET", "/metrics", {{"Authorization", kRight}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = connection.Request("GET", "/metrics", {{"Authorization", kRight}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  ExpectHeaders(*second, "429");
}

TEST_F(BasicAuth, AFloodOfWrongPasswordsRunsAtMostOneBcryptPerProcessorAndARememberedClientStillPasses) {
  Corvane corvane(Options());
  auto first = corvane.Get("/metrics", {{"Authorization", kRight}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);

  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&, credentials = i % 4 ? kWrong : kUnknown] {
      while (!stop) {
        HttpConnection connection(corvane.port(), 30s);
        while (!stop && connection.Request("GET", "/metrics", {{"Authorization", credentials}})) {
        }
      }
    });
  }
  // Thirty scrapes, 100 ms apart: each line is the status and the seconds it took.
  std::string scrapes = "curl -sS --rate 10/s -u 'alice:open sesame' -w '%{http_code} %{time_total}\\n'";
  const std::string url = " -o /dev/null http://127.0.0.1:" + std::to_string(corvane.port()) + "/metrics";
  for (int i = 0; i < 30; ++i) scrapes += url;
  auto remembered = std::async(std::launch::async, [&] { return RunCommand(scrapes + " 2>&1"); });

  std::vector<std::size_t> runnable;
  while (remembered.wait_for(20ms) == std::future_status::timeout) {
    runnable.push_back(RunnableThreads(corvane.process().pid()));
  }
  stop = true;
  for (auto& thread : flood) thread.join();

  const CommandOutput run = remembered.get();
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  int status = 0, answered = 0;
  double seconds = 0;
  for (; lines >> status >> seconds; ++answered) {
    EXPECT_EQ(status, 200) << run.out;
    EXPECT_LT(seconds, 1.0) << run.out;
  }
  EXPECT_EQ(answered, 30) << run.out;
  // Most of the time no more threads run than bcrypt's turns, one per processor, and the odd connection
  // between two requests; without the bound, each of the 32 flooding connections would.
  ASSERT_FALSE(runnable.empty());
  std::nth_element(runnable.begin(), runnable.begin() + runnable.size() / 2, runnable.end());
  EXPECT_LE(runnable[runnable.size() / 2], std::max(1U, std::thread::hardware_concurrency()) + 2);
  EXPECT_THAT(corvane.Log(), Not(HasSubstr("[ERROR]")));
}

TEST(WebConfigFile, WithoutUsersEveryRequestPassesAndGetsTheHeaders) {
  Corvane corvane({.extra_config = "web_config_file: web.yml\n",
                   .files = {{"web.yml", "http_server_config:\n  headers: {X-Content-Type-Options: nosniff}\n"}}});
  auto response = corvane.Get("/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(corvane.WaitForLog("Web configuration loaded from web.yml: no TLS, no authentication", 5s));
}

}  // namespace
}  // namespace corvane::testing
