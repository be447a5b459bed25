#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.hpp"

namespace corvane::ratelimit {
namespace {

using corvane::testing::Eventually;
using namespace std::chrono_literals;

// Long enough that no tick can fall inside a test.
constexpr Duration kNoTick = 1h;

std::unique_ptr<RateLimiter> MustCreate(Duration interval, std::int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter.ok()) << limiter.error().message();
  return std::move(limiter).value();
}

int TakeAll(RateLimiter& limiter) {
  int taken = 0;
  while (limiter.Get()) {
    ++taken;
  }
  return taken;
}

TEST(NewRateLimiter, RefusesBadSettings) {
  struct Case {
    Duration interval;
    std::int64_t size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {1s, 0, "limit must be greater than zero"},
      {0s, 0, "limit must be greater than zero"},
      {-1s, -1, "limit must be greater than zero"},
      {1s, std::numeric_limits<std::int64_t>::min(), "limit must be greater than zero"},
      {0s, 1, "invalid limit"},
      {-1ns, 100, "invalid limit"},
      {Duration::min(), 1, "invalid limit"},
  };
  for (const auto& c : cases) {
    const auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok()) << FormatDuration(c.interval) << " " << c.size;
    EXPECT_EQ(limiter.error().message(), c.error) << FormatDuration(c.interval) << " " << c.size;
  }
}

TEST(RateLimiter, StartsFullAndAdmitsExactlyItsSizeInABurst) {
  const auto limiter = MustCreate(kNoTick, 5);
  EXPECT_EQ(limiter->Available(), 5);
  EXPECT_EQ(TakeAll(*limiter), 5);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(limiter->Get());
  }
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiter, ExtremeSettingsNeedNoMemoryAndNeverOverflow) {
  // A capacity far beyond any memory and a first tick beyond the clock's range.
  const auto huge = MustCreate(kNoTick, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(huge->Get());
  EXPECT_EQ(huge->Available(), std::numeric_limits<std::int64_t>::max() - 1);

  const auto never = MustCreate(Duration::max(), 2);
  EXPECT_EQ(TakeAll(*never), 2);
  EXPECT_FALSE(never->Get());
}

TEST(RateLimiter, RefillsOneTokenPerTickAfterRefusals) {
  const auto limiter = MustCreate(5ms, 1);
  for (int round = 0; round < 3; ++round) {
    // Refused takes in between must neither consume the coming token nor hold it back.
    ASSERT_TRUE(Eventually([&] { return limiter->Get(); }, 30s, 1ms)) << "round " << round;
    EXPECT_LE(limiter->Available(), 1);
  }
}

TEST(RateLimiter, FullBucketDropsTicks) {
  const auto limiter = MustCreate(1ms, 4);
  ASSERT_TRUE(limiter->Get());
  ASSERT_TRUE(Eventually([&] { return limiter->Available() == 4; }, 30s, 1ms));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(limiter->Available(), 4);
  }
}

// Releases `threads` threads at once, each taking from the limiter while `keep_taking(takes so far)` holds,
// and returns how many takes were admitted in all.
template <typename KeepTaking>
std::int64_t AdmittedConcurrently(RateLimiter& limiter, int threads, KeepTaking keep_taking) {
  std::atomic<std::int64_t> admitted{0};
  std::latch start(threads);
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < threads; ++t) {
      takers.emplace_back([&] {
        start.arrive_and_wait();
        for (int takes = 0; keep_taking(takes); ++takes) {
          if (limiter.Get()) {
            admitted.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  return admitted.load();
}

// However the threads interleave, the admitted requests never exceed the tokens at the start plus the
// ticks that fell since: the bucket neither hands out a token twice nor refills ahead of its schedule.
TEST(RateLimiter, ConcurrentTakesNeverExceedTheTokensAvailable) {
  constexpr std::int64_t kSize = 1000;
  const auto limiter = MustCreate(kNoTick, kSize);

  // 16 threads of 200 takes each ask for far more than there is.
  EXPECT_EQ(AdmittedConcurrently(*limiter, 16, [](int takes) { return takes < 200; }), kSize);
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiter, AdmitsNoMoreThanSizePlusTicksWhileRefilling) {
  constexpr std::int64_t kSize = 3;
  constexpr Duration kInterval = 10ms;

  const auto before = std::chrono::steady_clock::now();
  const auto limiter = MustCreate(kInterval, kSize);
  const auto until = before + 200ms;
  // Each thread makes at least kSize takes, so the burst is taken however late the threads start.
  const auto admitted = AdmittedConcurrently(
      *limiter, 4, [until](int takes) { return takes < kSize || std::chrono::steady_clock::now() < until; });
  const auto elapsed = std::chrono::steady_clock::now() - before;

  EXPECT_GE(admitted, kSize);
  EXPECT_LE(admitted, kSize + elapsed / kInterval);
}

}  // namespace
}  // namespace corvane::ratelimit
