#pragma once
// Latency percentiles of a finished load round, ranked the way the floor client ranks its own, so that
// the two sides of a comparison use one definition.

#include <vector>

namespace corvane::load {

struct LatencySummary {
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
  double mean = 0;
};

// Summary of latencies in milliseconds, in any order; all zero when there are none.
LatencySummary Summarize(std::vector<double> latencies_ms);

}  // namespace corvane::load
