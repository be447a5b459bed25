// Cost of one sample of the info families, end to end through a scrape's own work (sending, gathering,
// sorting, encoding as text), beside a statistics-like family with the labels a disk sample has.
// Domains have one disk and one interface, so each sends three info samples.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/descriptions/info_collector.hpp"

namespace corvane::metrics {
namespace {

constexpr const char* kHost = "hypervisor-01.example.org";

std::string DomainName(std::size_t i) { return "instance-" + std::to_string(100000 + i); }

std::shared_ptr<const DomainDescription> Description(std::size_t i) {
  DomainDescription d;
  d.name = DomainName(i);
  d.uuid = "5b1c2a9e-7f0d-4c3b-9a8e-" + std::to_string(100000000000 + i);
  d.domain = LabelValues{d.uuid, "kvm", "hvm", "x86_64", "pc-i440fx-7.2", "web server " + std::to_string(i)};
  d.blocks.push_back(LabelValues{"vda", "/var/lib/libvirt/images/" + d.name + ".qcow2", "disk", "file", "virtio",
                                 "qcow2", "none", "serial-" + std::to_string(i)});
  d.interfaces.push_back(
      LabelValues{"vnet" + std::to_string(i), "52:54:00:12:34:56", "virtio", "network", "default", "1500"});
  return std::make_shared<const DomainDescription>(std::move(d));
}

class InfoOnly final : public exporter::Metric {
 public:
  explicit InfoOnly(std::size_t domains) {
    for (std::size_t i = 0; i < domains; ++i) known_.domains.push_back(Description(i));
    known_.host = kHost;
    InfoRequest request;
    request.domain = request.block = request.interface = true;
    collector_.emplace([this] { return known_; }, request);
  }
  void Collect(expo::SampleSink& sink) const override { collector_->Collect(sink); }

 private:
  KnownDescriptions known_;
  std::optional<InfoCollector> collector_;
};

// Three samples per domain of a family labelled host, vm and target_device, as a disk statistic is.
class StatisticsLike final : public exporter::Metric {
 public:
  explicit StatisticsLike(std::size_t domains) {
    for (std::size_t i = 0; i < domains; ++i) names_.push_back(DomainName(i));
  }
  void Collect(expo::SampleSink& sink) const override {
    const std::string host = kHost;
    for (const std::string& vm : names_) {
      for (const char* device : {"vda", "vdb", "vdc"}) family_.collect(sink, {host, vm, device}, 1234567.0);
    }
  }

 private:
  std::vector<std::string> names_;
  baseMetrics family_{"libvirt_domain_block_stats_read_bytes_total",
                      "Bytes read.",
                      {"host", "vm", "target_device"},
                      expo::Kind::kCounter};
};

template <typename Source>
void BM_Scrape(benchmark::State& state) {
  const auto domains = static_cast<std::size_t>(state.range(0));
  auto own = std::make_shared<exporter::Registry>();
  own->Register(std::make_shared<Source>(domains));
  expo::Registry registry;
  if (registry.Register(own)) state.SkipWithError("register");
  for (auto _ : state) {
    const auto answer = expo::ServeMetrics(registry, "", {});
    if (answer.status != 200) state.SkipWithError("answer was not 200");
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(3 * domains));
}

BENCHMARK_TEMPLATE(BM_Scrape, InfoOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Scrape, StatisticsLike)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::metrics

BENCHMARK_MAIN();
