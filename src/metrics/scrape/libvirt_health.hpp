#pragma once
// How each scrape's libvirt work went, as families: whether libvirt answered, how long it took, how many
// domains it gave, and libvirt's versions, which are read at most once a minute.

#include <chrono>
#include <mutex>
#include <optional>

#include "lib/expo/model.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/scrape/scrape_samples.hpp"

namespace corvane::metrics {

class LibvirtHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kVersionsInterval{1};

  LibvirtHealth();

  // Whether the scrape starting at `now` should read the versions. A true answer claims the read, so that
  // overlapping scrapes do not each make it.
  bool ClaimVersionsRead(Clock::time_point now);

  // Sends this scrape's families. Versions in `outcome` replace the known ones; when the scrape claimed
  // the read (`claimed`) and got none, the next scrape tries again.
  void Emit(expo::SampleSink& sink, const ScrapeOutcome& outcome, bool claimed);

 private:
  baseMetrics up_;
  baseMetrics duration_;
  baseMetrics domains_;
  baseMetrics versions_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_read_;  // guarded by mu_
  std::optional<LibvirtVersions> known_;        // guarded by mu_
};

}  // namespace corvane::metrics
