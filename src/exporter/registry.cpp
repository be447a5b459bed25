/*
 * Keeps a list of metric sources behind a reader-writer lock and passes each scrape on to them.
 * Readers go through GetMetrics, which copies the shared pointers, so sources run unlocked and
 * stay alive while another thread appends. A Part wraps one source and forwards a scrape only when
 * the context's selection wants its name.
 */
#include "exporter/registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "logger/logger.hpp"

namespace corvane::exporter {
namespace {

class Part final : public Metric {
 public:
  Part(std::string_view part, std::shared_ptr<const Metric> source) : part_(part), source_(std::move(source)) {}

  // Without a context there is no selection to ask, so the source is sent unconditionally.
  void Collect(expo::SampleSink& sink) const override { source_->Collect(sink); }
  void CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const override {
    if (context.parts.Wants(part_)) source_->CollectWithin(sink, context);
  }
  [[nodiscard]] std::vector<std::string_view> Parts() const override { return {part_}; }

 private:
  std::string_view part_;
  std::shared_ptr<const Metric> source_;
};

}  // namespace

std::shared_ptr<const Metric> NamedPart(std::string_view part, std::shared_ptr<const Metric> source) {
  // Null passes through and Register ignores it, so the two calls can be chained without a check.
  if (!source) return nullptr;
  return std::make_shared<Part>(part, std::move(source));
}

void Registry::Register(std::shared_ptr<const Metric> metric) {
  if (!metric) return;
  const std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  const std::shared_lock lock(mu_);
  // The copy is complete before the lock is released.
  return metrics_;
}

std::vector<std::string_view> Registry::Parts() const {
  std::vector<std::string_view> parts;
  for (const auto& metric : GetMetrics()) {
    for (std::string_view part : metric->Parts()) {
      // A linear search keeps first-seen order: sources with parts a, b and then b, c give a, b,
      // c.
      if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    }
  }
  return parts;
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
