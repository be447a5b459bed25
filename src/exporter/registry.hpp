#pragma once
// The exporter's own list of metric sources, presented to the metrics registry as one collector.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "lib/expo/model.hpp"
#include "lib/expo/registry.hpp"

namespace corvane::exporter {

// A metric source: Collect and CollectWithin as expo::SampleSource has them, with no families announced.
// A source reports its own failures through the logger.
class Metric : public expo::SampleSource {};

// The registered sources, in registration order (a source registered twice is held twice). Safe for
// concurrent use; sources are never removed.
class Registry final : public expo::Collector {
 public:
  // Appends a source; an empty pointer is ignored.
  void Register(std::shared_ptr<const Metric> metric);

  // The sources registered so far, in order.
  [[nodiscard]] std::vector<std::shared_ptr<const Metric>> GetMetrics() const;

  // Announces nothing, so the metrics registry accepts this collector without checks and every
  // consistency check happens while gathering.
  void Describe(expo::DescSink& sink) const override;

  // Collects every source of a snapshot in registration order, on the calling thread, with no lock held.
  void Collect(expo::SampleSink& sink) const override;
  // The same, handing `context` to every source.
  void CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const override;

 private:
  std::vector<std::shared_ptr<const Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

// The process-wide registry. Created empty on first use, which module initialisation makes happen before
// any source registers; never destroyed, since scrapes may still run while the process ends.
Registry& DefaultRegistry();

// Registers the process-wide registry with the metrics registry as one collector. A refusal ends the
// process with the refusal's message.
void RegisterPrometheus(expo::Registry& promReg);

}  // namespace corvane::exporter
