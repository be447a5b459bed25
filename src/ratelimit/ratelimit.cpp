#include "ratelimit/ratelimit.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace corvane::ratelimit {

RateLimiter::RateLimiter(Duration interval, std::int64_t size)
    : capacity_(size),
      interval_(interval),
      start_(Clock::now()),
      tokens_(size),
      refill_thread_([this](std::stop_token stop) { RefillLoop(std::move(stop)); }) {}

bool RateLimiter::Get() noexcept {
  // Relaxed order: a token guards no other data, only the count itself must stay exact.
  auto level = tokens_.load(std::memory_order_relaxed);
  while (level > 0) {
    if (tokens_.compare_exchange_weak(level, level - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

std::int64_t RateLimiter::Available() const noexcept { return tokens_.load(std::memory_order_relaxed); }

void RateLimiter::Refill() noexcept {
  auto level = tokens_.load(std::memory_order_relaxed);
  while (level < capacity_) {
    if (tokens_.compare_exchange_weak(level, level + 1, std::memory_order_relaxed)) {
      return;
    }
  }
}

void RateLimiter::RefillLoop(std::stop_token stop) {
  std::unique_lock lock(wake_mutex_);
  for (auto next = TickAfter(start_); !stop.stop_requested(); next = TickAfter(Clock::now())) {
    // Returns at the tick or as soon as a stop is requested, never earlier.
    wake_.wait_until(lock, stop, next, [] { return false; });
    if (!stop.stop_requested()) {
      Refill();
    }
  }
}

// Ticks fall at start_ + k * interval_, so late wake-ups never shift the schedule; ticks missed while
// the thread was held up are dropped rather than delivered in a burst. A tick beyond the clock's range
// never comes.
RateLimiter::Clock::time_point RateLimiter::TickAfter(Clock::time_point now) const noexcept {
  const auto ticks = (now - start_) / interval_ + 1;
  if (ticks > (Clock::time_point::max() - start_) / interval_) {
    return Clock::time_point::max();
  }
  return start_ + ticks * interval_;
}

Result<std::unique_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size) {
  if (size <= 0) {
    return Error("limit must be greater than zero");
  }
  if (interval <= Duration::zero()) {
    return Error("invalid limit");
  }
  try {
    return std::unique_ptr<RateLimiter>(new RateLimiter(interval, size));
  } catch (const std::system_error& e) {
    return Error(fmt::format("cannot start the token refill thread: {}", e.what()));
  }
}

}  // namespace corvane::ratelimit
