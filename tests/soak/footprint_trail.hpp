#pragma once
// What a process holds, read at its resting moments over a long run, and how fast each figure grows.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::testing {

struct FootprintSample {
  double at = 0;  // seconds since the origin
  double descriptors = 0;
  double threads = 0;
  double resident_kib = 0;
  std::optional<double> libvirtd_clients;  // the least of this and the 4 readings before; none when restarting
};

// Reads the process once a second, at origin + k s + `phase`, until stopped. Each reading is the least of
// five taken 100 ms apart: what the process holds between scrapes, not what a scrape in flight holds
// for a moment, so that a leak shows as a rise of a flat line rather than within the noise.
class FootprintTrail {
 public:
  using Clock = std::chrono::steady_clock;

  FootprintTrail(pid_t pid, Clock::time_point origin, std::chrono::milliseconds phase);
  FootprintTrail(const FootprintTrail&) = delete;
  FootprintTrail& operator=(const FootprintTrail&) = delete;
  ~FootprintTrail() { Stop(); }

  void Stop();
  [[nodiscard]] std::vector<FootprintSample> Samples() const;

 private:
  void Run(pid_t pid);

  const Clock::time_point origin_;
  const std::chrono::milliseconds phase_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<FootprintSample> samples_;
  std::thread thread_;
};

// The least-squares slope of `value` over `at`, per minute; none with fewer than two samples that have it.
std::optional<double> SlopePerMinute(const std::vector<FootprintSample>& samples,
                                     const std::function<std::optional<double>(const FootprintSample&)>& value);

}  // namespace corvane::testing
