#pragma once
// corvane's own counts of the domain events it heard: per domain name, per family and label values. They
// outlive the event connection and libvirtd; they start over only with the process. A domain that is gone
// keeps its series for a while, then loses them; a bound on the series protects memory against a storm.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::metrics {

// The event families, in the order of their table (event_families.cpp).
enum class EventFamily : std::uint8_t {
  kLifecycle,
  kReboot,
  kIoError,
  kWatchdog,
  kBlockThreshold,
  kMemoryFailure,
  kControlError,
};

// One counted series of a domain: its family and the label values after `host` and `vm`.
struct EventSeries {
  EventFamily family;
  std::vector<std::string> labels;

  friend auto operator<=>(const EventSeries&, const EventSeries&) = default;
};

struct EventCountLimits {
  std::size_t max_series = 10'000;                                 // label sets across all domains
  std::chrono::milliseconds retention = std::chrono::minutes(10);  // series of a gone domain, before they go
};

// One sample to send: a series of a domain and its count.
struct EventSample {
  std::string vm;
  EventSeries series;
  std::uint64_t count = 0;
};

// What the counts are at one instant, for a scrape.
struct EventSnapshot {
  std::string host;
  bool connected = false;
  std::vector<EventSample> samples;  // by domain name, then series
};

// The counts. Safe for concurrent use: callbacks count on libvirt's event loop while scrapes read.
class EventCounts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventCounts(EventCountLimits limits = {}) : limits_(limits) {}

  // Adds `times` events to a series of the domain `vm` (whose UUID is `uuid`), which comes back if it was
  // gone. A new series past the bound is dropped, its events counted as dropped.
  // False when dropped.
  bool Count(const std::string& vm, const std::string& uuid, EventSeries series, Clock::time_point now,
             std::uint64_t times = 1);
  // The domain `vm` is gone (undefined, or a transient domain that stopped); with `uuid`, only if that is
  // still the domain of that name. Its series stay for the retention time.
  void Gone(const std::string& vm, std::optional<std::string> uuid, Clock::time_point now);
  // The domains that exist are `present`: every other domain is gone from now, every one of them is back.
  void Retain(const std::set<std::string>& present, Clock::time_point now);

  void SetHost(std::string host);
  void SetConnected(bool connected);
  [[nodiscard]] bool Connected() const;

  // The counts now, without the domains gone longer than the retention time (which are forgotten).
  [[nodiscard]] EventSnapshot Snapshot(Clock::time_point now);

  // The events dropped since the last call.
  std::uint64_t TakeDropped();

  [[nodiscard]] const EventCountLimits& limits() const noexcept { return limits_; }

 private:
  struct DomainCounts {
    std::string uuid;
    std::map<EventSeries, std::uint64_t> counts;
    std::optional<Clock::time_point> gone_since;
  };

  void Expire(Clock::time_point now);

  EventCountLimits limits_;
  mutable std::mutex mu_;
  std::string host_;
  bool connected_ = false;
  std::map<std::string, DomainCounts> domains_;
  std::size_t series_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace corvane::metrics
