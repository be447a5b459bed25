#pragma once
// Small builders for the expo tests: descriptors and samples that must be valid (they throw otherwise,
// which fails the test), and a collector that sends a prepared list of samples.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/expo/model.hpp"

namespace corvane::expo::testing {

inline std::shared_ptr<const Desc> MustDesc(std::string name, std::string help, std::vector<std::string> labels = {}) {
  auto desc = NewDesc(std::move(name), std::move(help), std::move(labels));
  if (!desc) throw std::runtime_error(desc.error().message());
  return std::move(desc).value();
}

inline Sample MustSample(const std::shared_ptr<const Desc>& desc, double value,
                         std::vector<std::string> label_values = {}, Kind kind = Kind::Gauge) {
  auto sample = NewConstSample(desc, kind, value, std::move(label_values));
  if (!sample) throw std::runtime_error(sample.error().message());
  return std::move(sample).value();
}

class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<Sample> samples) : samples_(std::move(samples)) {}
  void Describe(DescSink& /*sink*/) const override {}
  void Collect(SampleSink& sink) const override {
    for (const auto& sample : samples_) sink.Send(sample);
  }

 private:
  std::vector<Sample> samples_;
};

inline std::shared_ptr<const Collector> Fixed(std::vector<Sample> samples) {
  return std::make_shared<FixedCollector>(std::move(samples));
}

// The two families of the exporter: the status and a CPU family with two domains on one host.
inline std::vector<Sample> ExporterSamples() {
  const auto cpu = MustDesc("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"});
  const auto status = MustDesc("exporter_status", "exporter status");
  return {MustSample(cpu, 250000000, {"node1", "web"}), MustSample(cpu, 1500000000, {"node1", "db"}),
          MustSample(status, 1)};
}

}  // namespace corvane::expo::testing
