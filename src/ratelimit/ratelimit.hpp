#pragma once
// A token bucket shared by every client: it admits a burst up to its capacity, then one request per
// refill interval.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/bounded_worker.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"

namespace corvane::ratelimit {

// The text a request refused for want of a token is answered with.
inline constexpr std::string_view kRateLimited = "rate limited";

// A bucket of `size` tokens, full at creation. A background thread adds one token every interval on a
// fixed schedule counted from creation; a token that finds the bucket full is dropped. Taking and adding
// never wait and are safe from any number of threads. The refill thread stops when the limiter is
// destroyed.
class RateLimiter {
 public:
  static constexpr ThreadKind kRefillThread{"rate limiter refill", 1, kDefaultThreadStackBytes};

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  RateLimiter(RateLimiter&&) = delete;
  RateLimiter& operator=(RateLimiter&&) = delete;

  // Takes one token without waiting: true when one was taken, false when the bucket is empty (which
  // leaves it unchanged).
  [[nodiscard]] bool Get() noexcept;

  // The tokens in the bucket at this moment, between 0 and the capacity.
  [[nodiscard]] std::int64_t Available() const noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  friend Result<std::unique_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size);
  RateLimiter(Duration interval, std::int64_t size);

  void Refill() noexcept;
  void RefillLoop(std::stop_token stop);
  [[nodiscard]] Clock::time_point TickAfter(Clock::time_point now) const noexcept;

  const std::int64_t capacity_;
  const Duration interval_;
  const Clock::time_point start_;
  std::atomic<std::int64_t> tokens_;
  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  // Declared last: destroyed first, so the thread is stopped and joined while the members it uses live.
  std::jthread refill_thread_;
};

// Makes a running rate limiter. Errors: "limit must be greater than zero" when size <= 0 (checked
// first), "invalid limit" when interval <= 0.
Result<std::unique_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size);

}  // namespace corvane::ratelimit
