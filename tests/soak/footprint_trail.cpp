/*
 * Samples a process's descriptors, threads, resident memory and libvirtd clients from a background
 * thread, and fits a line through samples to tell how fast a figure grows. The constructor starts
 * the thread, which appends to samples_ under mu_ until Stop joins it. Samples copies the list
 * under the same lock, so it may be called during the run, and SlopePerMinute works on such a
 * copy.
 */
#include "soak/footprint_trail.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "hypervisor/virsh.hpp"
#include "support/footprint.hpp"

namespace corvane::testing {

// thread_ is the class's last member, so the mutex, the flag and the list exist before Run can
// touch them.
FootprintTrail::FootprintTrail(pid_t pid, Clock::time_point origin, std::chrono::milliseconds phase)
    : origin_(origin), phase_(phase), thread_([this, pid] { Run(pid); }) {}

void FootprintTrail::Stop() {
  // Run reads the flag only between samples, so the join waits for the sample under way. A second
  // call, such as the destructor's, finds nothing to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<FootprintSample> FootprintTrail::Samples() const {
  const std::lock_guard lock(mu_);
  return samples_;
}

void FootprintTrail::Run(pid_t pid) {
  // A scrape holds a libvirtd client for as long as its libvirt work lasts, often a second here: the
  // clients at rest are the least of the last few readings, one a second.
  constexpr std::size_t kClientReadings = 5;
  std::deque<double> clients;
  for (int k = 1; !stop_; ++k) {
    // The instants are absolute, so slow readings cause no drift; late ones are caught up, not
    // skipped.
    std::this_thread::sleep_until(origin_ + std::chrono::seconds(k) + phase_);
    FootprintSample sample;
    sample.at = std::chrono::duration<double>(Clock::now() - origin_).count();
    for (int reading = 0; reading < 5; ++reading) {
      if (reading > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Footprint now = FootprintOf(pid);
      const auto resident_kib = static_cast<double>(ResidentBytes(pid) / 1024);
      const bool first = reading == 0;
      const auto descriptors = static_cast<double>(now.descriptors);
      const auto threads = static_cast<double>(now.threads);
      sample.descriptors = first ? descriptors : std::min(sample.descriptors, descriptors);
      sample.threads = first ? threads : std::min(sample.threads, threads);
      sample.resident_kib = first ? resident_kib : std::min(sample.resident_kib, resident_kib);
    }
    try {
      clients.push_back(static_cast<double>(LibvirtdClientPids().count(pid)));
    } catch (const std::runtime_error&) {
      clients.clear();  // virt-admin finds no daemon while libvirtd restarts
    }
    if (clients.size() > kClientReadings) clients.pop_front();
    // After a clear, four samples lack this figure and the fifth has it: 3, 1, 2, 1, 4 gives 1.
    if (clients.size() == kClientReadings) sample.libvirtd_clients = *std::min_element(clients.begin(), clients.end());
    const std::lock_guard lock(mu_);
    samples_.push_back(sample);
  }
}

std::optional<double> SlopePerMinute(const std::vector<FootprintSample>& samples,
                                     const std::function<std::optional<double>(const FootprintSample&)>& value) {
  double n = 0, sum_t = 0, sum_v = 0, sum_tt = 0, sum_tv = 0;
  for (const FootprintSample& sample : samples) {
    const auto v = value(sample);
    if (!v) continue;
    n += 1;
    sum_t += sample.at;
    sum_v += *v;
    sum_tt += sample.at * sample.at;
    sum_tv += sample.at * *v;
  }
  // The spread is zero when the samples share one time, which would divide by zero below. For (0
  // s, 10) and (60 s, 12) it is 2 * 3600 - 60 * 60 = 3600, and the slope 60 * (2 * 720 - 60 * 22)
  // / 3600 = 2 a minute.
  const double spread = n * sum_tt - sum_t * sum_t;
  if (n < 2 || spread <= 0) return std::nullopt;
  return 60 * (n * sum_tv - sum_t * sum_v) / spread;
}

}  // namespace corvane::testing
