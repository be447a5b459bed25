#pragma once
// The process families that Prometheus client libraries export about their own process, read from
// /proc/self at every scrape: CPU time, memory, descriptors, start time and threads.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "exporter/registry.hpp"
#include "metrics/base/base_metrics.hpp"

namespace corvane::metrics {

// What /proc says about this process now, in base units.
struct ProcessStats {
  double cpu_seconds = 0;  // user and system time
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  double threads = 0;
  double open_fds = 0;
  double max_fds = 0;  // soft limit; -1 for none
};

// Reads /proc/self/stat, the descriptor count and the descriptor limit. `boot_time` is the system's boot
// time in seconds since the epoch (ReadBootTime).
Result<ProcessStats> ReadProcessStats(double boot_time);

// The boot time from /proc/stat (its `btime` line).
Result<double> ReadBootTime();

// Descriptors open in this process. From the size that /proc/self/fd reports (Linux 6.2 on), which the
// kernel counts from its table of open descriptors without naming them; on older kernels, by reading the
// directory's entries in bulk, never opening them.
Result<std::uint64_t> CountOpenDescriptors();

class ProcessSource final : public exporter::Metric {
 public:
  ProcessSource();
  void Collect(expo::SampleSink& sink) const override;

 private:
  std::optional<double> boot_time_;  // none when /proc/stat could not be read: no start time
  baseMetrics cpu_;
  baseMetrics resident_;
  baseMetrics virtual_;
  baseMetrics open_fds_;
  baseMetrics max_fds_;
  baseMetrics start_time_;
  baseMetrics threads_;
};

}  // namespace corvane::metrics
