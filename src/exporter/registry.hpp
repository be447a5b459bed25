#pragma once
// The exporter's own list of metric sources, presented to the metrics registry as one collector.

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "lib/expo/model.hpp"
#include "lib/expo/registry.hpp"

namespace corvane::exporter {

// A metric source: Collect and CollectWithin as expo::SampleSource has them, with no families announced.
// A source reports its own failures through the logger.
class Metric : public expo::SampleSource {
 public:
  // The names by which a scrape selects parts of this source (see expo::PartSelection); a source sends
  // only the parts its context's selection wants. None: the source is always sent whole.
  [[nodiscard]] virtual std::vector<std::string_view> Parts() const { return {}; }
};

// `source` as one part named `part`: sent only when the scrape's selection wants it. `part` must outlive
// the source (a name from the configuration's lists).
std::shared_ptr<const Metric> NamedPart(std::string_view part, std::shared_ptr<const Metric> source);

// The registered sources, in registration order (a source registered twice is held twice). Safe for
// concurrent use; sources are never removed.
class Registry final : public expo::Collector {
 public:
  // Appends a source; an empty pointer is ignored.
  void Register(std::shared_ptr<const Metric> metric);

  // The sources registered so far, in order.
  [[nodiscard]] std::vector<std::shared_ptr<const Metric>> GetMetrics() const;

  // The part names of every source, in registration order, each once.
  [[nodiscard]] std::vector<std::string_view> Parts() const;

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
