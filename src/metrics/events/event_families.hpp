#pragma once
// The event families: corvane's counts of each domain's events since it started, and whether the event
// connection is open. Sent from memory: a scrape never waits for the event connection.

#include <memory>
#include <vector>

#include "exporter/registry.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/events/event_counts.hpp"

namespace corvane::metrics {

class EventCollector final : public exporter::Metric {
 public:
  explicit EventCollector(std::shared_ptr<EventCounts> counts);

  void Collect(expo::SampleSink& sink) const override;

 private:
  std::shared_ptr<EventCounts> counts_;
  baseMetrics connection_up_;
  std::vector<baseMetrics> families_;  // by EventFamily
};

}  // namespace corvane::metrics
