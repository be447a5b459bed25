// Cost of one scrape's own work: gathering N samples, encoding them in each format and, optionally,
// compressing the answer. The collector builds its samples afresh on every gather, as a real source does.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"

namespace corvane::expo {
namespace {

// Keeps one descriptor and the domain names for its whole life; only the samples are made anew in
// each Collect, so descriptor setup stays outside the timed work.
class DomainCollector final : public Collector {
 public:
  explicit DomainCollector(std::size_t domains) {
    auto desc = NewDesc("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"});
    desc_ = std::move(desc).value();
    // Names count down, so three domains are sent as domain-3, domain-2, domain-1 and the samples
    // do not arrive in ascending order.
    for (std::size_t i = 0; i < domains; ++i) names_.push_back("domain-" + std::to_string(domains - i));
  }
  // Announces no descriptor, so the family first shows up in the samples that Collect sends.
  void Describe(DescSink& /*sink*/) const override {}
  void Collect(SampleSink& sink) const override {
    // Each domain gets its own value, and every second one has a fraction: 1234567890,
    // 1234568890.5, 1234569891.
    double value = 1234567890;
    for (const auto& name : names_) {
      // Label values pair by position with the descriptor's names, host then vm.
      auto sample = NewConstSample(desc_, Kind::kGauge, value, {"hypervisor-01.example.org", name});
      sink.Send(std::move(sample).value());
      value += 1000.5;
    }
  }

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<std::string> names_;
};

class StatusCollector final : public Collector {
 public:
  void Describe(DescSink& /*sink*/) const override {}
  void Collect(SampleSink& sink) const override { sink.Send(NewConstSample(desc_, Kind::kGauge, 1, {}).value()); }

 private:
  std::shared_ptr<const Desc> desc_ = NewDesc("exporter_status", "exporter status", {}).value();
};

// Indexed by the benchmark's format argument, in step with kFormatName; a new format needs an
// entry in both and in ArgsProduct.
constexpr std::array<std::string_view, 4> kAccept = {
    "",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
};
constexpr std::array<std::string_view, 4> kFormatName = {"text", "delimited", "proto-text", "compact-text"};

// Arguments: format index, gzip (0 or 1), number of samples (the status sample is one of them).
void BM_ServeMetrics(benchmark::State& state) {
  const auto format = static_cast<std::size_t>(state.range(0));
  const bool gzip = state.range(1) != 0;
  const auto samples = static_cast<std::size_t>(state.range(2));
  Registry registry;
  // The status sample takes one of the count: 100 gives 99 domains plus status, and 1 leaves this
  // collector out. Register's result tests true on failure.
  if (samples > 1 && registry.Register(std::make_shared<DomainCollector>(samples - 1))) {
    state.SkipWithError("register");
  }
  if (registry.Register(std::make_shared<StatusCollector>())) state.SkipWithError("register");
  const std::vector<std::string_view> encodings =
      gzip ? std::vector<std::string_view>{"gzip"} : std::vector<std::string_view>{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The registry is set up once, outside the loop, so an iteration pays only for producing the
    // answer.
    const auto answer = ServeMetrics(registry, kAccept[format], encodings);
    if (answer.status != 200) state.SkipWithError("answer was not 200");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetLabel(std::string(kFormatName[format]) + (gzip ? "+gzip" : ""));
  state.counters["body_bytes"] = static_cast<double>(bytes);
  // Counts samples rather than scrapes: 10 iterations of 100 samples report 1000 items, which
  // makes rates comparable across sizes.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples));
}

BENCHMARK(BM_ServeMetrics)
    ->ArgNames({"format", "gzip", "samples"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1, 100, 10000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::expo

BENCHMARK_MAIN();
