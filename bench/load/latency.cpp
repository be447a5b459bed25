#include "latency.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane::load {
namespace {

// The sample at rank p % of the way from the smallest to the largest, rounded to the nearest rank.
double AtRank(const std::vector<double>& sorted, double percent) {
  const double position = percent / 100.0 * static_cast<double>(sorted.size() - 1);
  return sorted[static_cast<std::size_t>(std::lround(position))];
}

}  // namespace

LatencySummary Summarize(std::vector<double> latencies_ms) {
  if (latencies_ms.empty()) return {};
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double total = std::accumulate(latencies_ms.begin(), latencies_ms.end(), 0.0);
  return LatencySummary{.p50 = AtRank(latencies_ms, 50),
                        .p90 = AtRank(latencies_ms, 90),
                        .p99 = AtRank(latencies_ms, 99),
                        .max = latencies_ms.back(),
                        .mean = total / static_cast<double>(latencies_ms.size())};
}

}  // namespace corvane::load
