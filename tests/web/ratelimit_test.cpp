// The token bucket in front of the metrics path, seen through the real binary: what a refused scrape
// answers, how many scrapes a burst and each refill tick admit, and what stays unlimited.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/corvane.hpp"
#include "support/count.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Logged once by every scrape that runs the collector.
constexpr const char* kCollected = "Connecting to libvirt URI: test:///default";

std::vector<std::string> LimitArgs(const std::string& size, const std::string& interval) {
  return {"--use_ratelimit", "--rate_limit_size=" + size, "--rate_limit_interval=" + interval};
}

// Scrapes on one keep-alive connection and tallies the answers; any other status fails the test.
class Scraper {
 public:
  explicit Scraper(int port) : connection_(port) {}

  // The status of one scrape (0 when no answer came).
  int Scrape() {
    auto response = connection_.Request("GET", "/metrics");
    if (!response) {
      ADD_FAILURE() << "no answer to scrape " << admitted_ + refused_;
      return 0;
    }
    if (response->status == 200) {
      ++admitted_;
    } else if (response->status == 429) {
      ++refused_;
    } else {
      ADD_FAILURE() << "unexpected status " << response->status << ": " << response->body;
    }
    return response->status;
  }

  // Scrapes until the first refusal (at most `limit` scrapes); returns the scrapes admitted meanwhile.
  int DrainBucket(int limit = 1000) {
    const int before = admitted_;
    for (int i = 0; i < limit; ++i) {
      if (Scrape() != 200) break;
    }
    return admitted_ - before;
  }

  [[nodiscard]] int admitted() const { return admitted_; }
  [[nodiscard]] int refused() const { return refused_; }

 private:
  HttpConnection connection_;
  int admitted_ = 0;
  int refused_ = 0;
};

// Upper bound on the refill ticks that can fall inside a stretch of time that began anywhere.
std::int64_t TicksWithin(Clock::duration stretch, std::chrono::milliseconds period) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(stretch) / period + 1;
}

// Upper bound on the refill ticks since `before`, a moment before the bucket was made: its ticks fall
// one whole period after its creation and after each other.
std::int64_t TicksSince(Clock::time_point before, std::chrono::milliseconds period) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before) / period;
}

TEST(RateLimit, RefusesOnceTheBurstIsSpentWithAPlain429) {
  Corvane corvane({.args = LimitArgs("3", "1h")});
  HttpConnection connection(corvane.port());
  for (int i = 0; i < 3; ++i) {
    auto admitted = connection.Request("GET", "/metrics");
    ASSERT_TRUE(admitted) << "scrape " << i;
    EXPECT_EQ(admitted->status, 200) << "scrape " << i;
    EXPECT_THAT(admitted->body, HasSubstr("exporter_status 1\n"));
  }

  for (const char* method : {"GET", "POST", "HEAD", "GET"}) {
    auto refused = connection.Request(method, "/metrics");
    ASSERT_TRUE(refused) << method << ": the connection must survive a refusal";
    EXPECT_EQ(refused->status, 429) << method;
    EXPECT_EQ(refused->Header("Content-Type"), "text/html") << method;
    EXPECT_EQ(refused->Header("Retry-After"), std::nullopt) << method;
    EXPECT_EQ(refused->Header("Content-Encoding"), std::nullopt) << method;
    EXPECT_EQ(refused->body, std::string(method) == "HEAD" ? "" : "rate limited") << method;
  }

  const auto log = corvane.Log();
  EXPECT_EQ(Count(log, kCollected), 3U) << "a refused scrape must not reach the collector:\n" << log;
  EXPECT_THAT(log, Not(HasSubstr("rate limited"))) << "refusals are not logged";
}

TEST(RateLimit, ConcurrentBurstAdmitsExactlyTheBucketSize) {
  constexpr int kSize = 5;
  constexpr int kClients = 16;
  Corvane corvane({.args = LimitArgs(std::to_string(kSize), "1h")});

  // Every client connects first, then all send at once.
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < kClients; ++i) connections.push_back(std::make_unique<HttpConnection>(corvane.port()));
  std::vector<int> statuses(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        auto response = connections[static_cast<std::size_t>(i)]->Request("GET", "/metrics");
        statuses[static_cast<std::size_t>(i)] = response ? response->status : 0;
      });
    }
  }

  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kSize);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kClients - kSize);
  EXPECT_EQ(Count(corvane.Log(), kCollected), static_cast<std::size_t>(kSize));
}

TEST(RateLimit, EachTickAdmitsOneMoreScrapeAndNoMore) {
  constexpr auto kPeriod = 250ms;
  constexpr int kSize = 2;
  // Enough ticks that a refill of more than one token per tick overshoots the bound below.
  constexpr int kMoreAdmissions = 5;
  // Taken before the start, so the ticks counted from here bound those counted from the bucket's creation.
  const auto started = Clock::now();
  Corvane corvane({.args = LimitArgs(std::to_string(kSize), "250ms")});
  Scraper scraper(corvane.port());

  EXPECT_GE(scraper.DrainBucket(), kSize);
  ASSERT_EQ(scraper.refused(), 1) << "the bucket never ran dry";

  // Refused scrapes while waiting must neither use up tokens nor hold the refill back.
  const int drained = scraper.admitted();
  Eventually(
      [&] {
        scraper.Scrape();
        return scraper.admitted() >= drained + kMoreAdmissions;
      },
      30s, 20ms);
  const auto ticks = TicksSince(started, kPeriod);

  EXPECT_EQ(scraper.admitted(), drained + kMoreAdmissions) << "the refill admitted too few scrapes within 30 s";
  EXPECT_LE(scraper.admitted(), kSize + ticks) << "more scrapes admitted than the full bucket plus the ticks elapsed";
  EXPECT_EQ(Count(corvane.Log(), kCollected), static_cast<std::size_t>(scraper.admitted()));
}

TEST(RateLimit, IdleBucketRefillsToItsSizeAndNoFurther) {
  constexpr auto kPeriod = 50ms;
  constexpr int kSize = 3;
  Corvane corvane({.args = LimitArgs(std::to_string(kSize), "50ms")});
  Scraper scraper(corvane.port());
  ASSERT_GE(scraper.DrainBucket(), kSize);

  // Many more ticks than the bucket holds go by while nobody scrapes.
  std::this_thread::sleep_for(kPeriod * 20);
  const auto burst_started = Clock::now();
  const int burst = scraper.DrainBucket();
  const auto burst_took = Clock::now() - burst_started;

  EXPECT_GE(burst, kSize);
  EXPECT_LE(burst, kSize + TicksWithin(burst_took, kPeriod)) << "idle ticks must not pile up beyond the size";
}

TEST(RateLimit, LandingPageAndIconAreNeverLimited) {
  Corvane corvane({.args = LimitArgs("1", "1h")});
  Scraper scraper(corvane.port());
  ASSERT_EQ(scraper.DrainBucket(), 1);

  HttpConnection connection(corvane.port());
  for (int i = 0; i < 25; ++i) {
    for (const char* target : {"/", "/favicon.ico"}) {
      auto response = connection.Request("GET", target);
      ASSERT_TRUE(response) << target;
      ASSERT_EQ(response->status, 200) << target << " request " << i;
    }
  }
  EXPECT_EQ(scraper.Scrape(), 429) << "the other routes must not have put tokens back";
  EXPECT_EQ(Count(corvane.Log(), kCollected), 1U);
}

struct UnlimitedCase {
  std::string name;
  std::vector<std::string> args;
  std::string logged;  // what the log must hold, if anything
};

class UnlimitedMetrics : public ::testing::TestWithParam<UnlimitedCase> {};

TEST_P(UnlimitedMetrics, ServesEveryScrape) {
  const auto& c = GetParam();
  Corvane corvane({.args = c.args});
  Scraper scraper(corvane.port());
  for (int i = 0; i < 12; ++i) ASSERT_EQ(scraper.Scrape(), 200) << "scrape " << i;

  const auto log = corvane.Log();
  EXPECT_EQ(Count(log, kCollected), 12U);
  if (c.logged.empty()) {
    EXPECT_THAT(log, Not(HasSubstr("ratelimit middleware"))) << "no limiter without --use_ratelimit";
  } else {
    EXPECT_THAT(log, HasSubstr("ratelimit middleware init error: " + c.logged + "\n"));
    EXPECT_EQ(Count(log, "ratelimit middleware init error"), 1U) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RateLimit, UnlimitedMetrics,
    ::testing::Values(
        UnlimitedCase{"switched_off_with_tiny_bucket", {"--rate_limit_size=1", "--rate_limit_interval=1h"}, ""},
        UnlimitedCase{"switched_off_with_bad_values", {"--rate_limit_size=0", "--rate_limit_interval=0s"}, ""},
        UnlimitedCase{"zero_size", LimitArgs("0", "1s"), "limit must be greater than zero"},
        UnlimitedCase{"negative_size", LimitArgs("-1", "1s"), "limit must be greater than zero"},
        UnlimitedCase{"zero_size_wins_over_zero_interval", LimitArgs("0", "0"), "limit must be greater than zero"},
        UnlimitedCase{"zero_interval", LimitArgs("5", "0"), "invalid limit"},
        UnlimitedCase{"negative_interval", LimitArgs("5", "-1s"), "invalid limit"}),
    [](const auto& test) { return test.param.name; });

struct InitLineCase {
  std::string name;
  std::vector<std::string> args;
  std::string shown;
};

class RateLimitInitLine : public ::testing::TestWithParam<InitLineCase> {};

TEST_P(RateLimitInitLine, ShowsTheSettingsAtDebugLevel) {
  Corvane corvane({.args = GetParam().args});
  ASSERT_TRUE(corvane.WaitForLog("Server is running on", 10s)) << corvane.Log();
  const auto log = corvane.Log();
  EXPECT_THAT(log, HasSubstr("]:  ratelimit middleware init\n"));
  // The message ends in a line feed of its own, so the file shows an empty line after it.
  EXPECT_THAT(log, HasSubstr("]:  ratelimit middleware init rateLimitInterval: " + GetParam().shown + "\n\n"));
}

INSTANTIATE_TEST_SUITE_P(RateLimit, RateLimitInitLine,
                         ::testing::Values(InitLineCase{"minutes_and_seconds", LimitArgs("5", "90s"),
                                                        "1m30s, rateLimitSize: 5"},
                                           InitLineCase{"default_size",
                                                        {"--use_ratelimit", "--rate_limit_interval=500ms"},
                                                        "500ms, rateLimitSize: 100"}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace corvane::testing
