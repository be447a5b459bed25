#include "exporter/registry.hpp"

#include <mutex>
#include <utility>

#include "logger/logger.hpp"

namespace corvane::exporter {

void Registry::Register(std::shared_ptr<const Metric> metric) {
  if (!metric) return;
  const std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  const std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(expo::DescSink& /*sink*/) const {}

void Registry::Collect(expo::SampleSink& sink) const { CollectWithin(sink, expo::GatherContext{}); }

void Registry::CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const {
  for (const auto& metric : GetMetrics()) metric->CollectWithin(sink, context);
}

Registry& DefaultRegistry() {
  static Registry* const instance = new Registry();
  return *instance;
}

void RegisterPrometheus(expo::Registry& promReg) {
  // The process-wide registry outlives every metrics registry, so it is handed over without ownership.
  const std::shared_ptr<const expo::Collector> collector(std::shared_ptr<const void>(), &DefaultRegistry());
  if (auto err = promReg.Register(collector)) logger::Fatalf("{}", err->message());
}

}  // namespace corvane::exporter
