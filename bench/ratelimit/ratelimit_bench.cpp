// Cost of one admission decision under concurrent takes: with tokens to spare (every take admitted)
// and with an empty bucket (every take refused). Threads share one limiter, as connections do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "ratelimit/ratelimit.hpp"

namespace {

using corvane::ratelimit::NewRateLimiter;
using corvane::ratelimit::RateLimiter;
using namespace std::chrono_literals;

// No tick falls within a run, so the level only changes by the takes measured.
std::unique_ptr<RateLimiter> MakeWithoutRefill(std::int64_t size) {
  auto limiter = NewRateLimiter(1h, size);
  if (!limiter.ok()) {
    std::abort();
  }
  return std::move(limiter).value();
}

void TakeInLoop(benchmark::State& state, RateLimiter& limiter) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Get());
  }
}

void BM_Admitted(benchmark::State& state) {
  static const auto plentiful = MakeWithoutRefill(std::numeric_limits<std::int64_t>::max());
  TakeInLoop(state, *plentiful);
}
BENCHMARK(BM_Admitted)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_Refused(benchmark::State& state) {
  static const auto empty = [] {
    auto limiter = MakeWithoutRefill(1);
    benchmark::DoNotOptimize(limiter->Get());
    return limiter;
  }();
  TakeInLoop(state, *empty);
}
BENCHMARK(BM_Refused)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
