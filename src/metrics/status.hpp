#pragma once
// The status source: the constant sample that tells a scraper the exporter answered.

#include <memory>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "metrics/base/base_metrics.hpp"

namespace corvane::metrics {

// A source that emits its family's one sample with the value 1 on every scrape. Immutable.
class Status final : public exporter::Metric {
 public:
  explicit Status(std::shared_ptr<const baseMetrics> base);

  // Sends the sample: no label values, value 1.
  void Collect(expo::SampleSink& sink) const override;

 private:
  std::shared_ptr<const baseMetrics> base_;
};

// Declares the family (see baseMetrics) and builds a Status over it; the exporter's status is
// NewStatus("exporter_status", "exporter status", {}).
std::shared_ptr<Status> NewStatus(std::string name, std::string help, std::vector<std::string> labels);

}  // namespace corvane::metrics
