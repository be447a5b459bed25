// What self_metrics adds to a scrape's own work: the same gather and text encoding of 10 domains' samples
// and the status sample, without and with corvane's own families (libvirt health and versions, process,
// HTTP counters and connection table), with no connection open and with 10,000 idle ones: as many open
// descriptors (process_open_fds) and slots in the connection table (corvane_http_connections). CPU time
// per scrape on the benchmark's thread, so that the machine's other load does not count.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "lib/http/connections.hpp"
#include "metrics/scrape/libvirt_health.hpp"
#include "metrics/self/process.hpp"
#include "server/self_metrics.hpp"

namespace corvane {
namespace {

constexpr int kDomains = 10;

// The samples of a scrape of 10 domains, built afresh at every gather as the hypervisor collector does.
class Domains final : public expo::Collector {
 public:
  void Describe(expo::DescSink& /*sink*/) const override {}
  void Collect(expo::SampleSink& sink) const override {
    for (int i = 0; i < kDomains; ++i)
      cpu_.collect(sink, {"hypervisor-01.example.org", "domain-" + std::to_string(i)}, 1e9 + i);
    status_.collect(sink, {}, 1);
  }

 private:
  metrics::baseMetrics cpu_{"libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}};
  metrics::baseMetrics status_{"exporter_status", "exporter status", {}};
};

// The libvirt health families of a scrape that reached libvirt, versions known.
class Health final : public expo::Collector {
 public:
  void Describe(expo::DescSink& /*sink*/) const override {}
  void Collect(expo::SampleSink& sink) const override {
    const metrics::ScrapeOutcome outcome{
        .up = true, .domains = kDomains, .duration = std::chrono::milliseconds(70), .versions = std::nullopt};
    health_->Emit(sink, outcome, false);
  }
  std::shared_ptr<metrics::LibvirtHealth> health_ = std::make_shared<metrics::LibvirtHealth>();
};

// A collector of the metrics registry around an exporter source.
class Source final : public expo::Collector {
 public:
  explicit Source(std::shared_ptr<const exporter::Metric> metric) : metric_(std::move(metric)) {}
  void Describe(expo::DescSink& /*sink*/) const override {}
  void Collect(expo::SampleSink& sink) const override { metric_->Collect(sink); }

 private:
  std::shared_ptr<const exporter::Metric> metric_;
};

// Idle connections: an open descriptor each, and a slot in the table in the idle phase.
class IdleConnections {
 public:
  explicit IdleConnections(int count) : table_(0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < count; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
      auto admitted = table_.Admit(fd);
      table_.Idle(*admitted.slot);
      slots_.push_back(std::move(admitted.slot));
    }
  }
  ~IdleConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  http::ConnectionTable& table() { return table_; }
  [[nodiscard]] std::size_t open() const { return fds_.size(); }

 private:
  http::ConnectionTable table_;
  std::vector<int> fds_;
  std::vector<std::shared_ptr<http::Slot>> slots_;
};

// Arguments: self metrics (0 or 1), idle connections.
void BM_Scrape(benchmark::State& state) {
  const bool self = state.range(0) != 0;
  IdleConnections idle(static_cast<int>(state.range(1)));
  if (idle.open() != static_cast<std::size_t>(state.range(1))) {
    state.SkipWithError("cannot open that many descriptors");
    return;
  }
  auto counters = std::make_shared<server::HttpCounters>("/metrics");
  for (const int code : {200, 404, 429}) {
    counters->CountAnswer(code, "/metrics");
  }
  expo::Registry registry;
  (void)registry.Register(std::make_shared<Domains>());
  if (self) {
    (void)registry.Register(std::make_shared<Health>());
    (void)registry.Register(std::make_shared<Source>(std::make_shared<metrics::ProcessSource>()));
    (void)registry.Register(std::make_shared<Source>(std::make_shared<server::SelfSource>(server::SelfInputs{
        .version = "1.0.0",
        .counters = counters,
        .connections = [&idle] { return idle.table().Counts(); },
        .connection_limit = 8100,
        .security = {},
        .reloads = nullptr,
    })));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = expo::ServeMetrics(registry, "", {});
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)
    ->ArgNames({"self", "idle"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMicrosecond);

// Counting open descriptors as process_open_fds does (the size of /proc/self/fd), and by listing the
// directory's entries, with none and with 10,000 more open.
void BM_CountOpenDescriptors(benchmark::State& state) {
  IdleConnections idle(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(metrics::CountOpenDescriptors());
}
BENCHMARK(BM_CountOpenDescriptors)->ArgName("open")->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ListOpenDescriptors(benchmark::State& state) {
  IdleConnections idle(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      benchmark::DoNotOptimize(entry);
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ListOpenDescriptors)->ArgName("open")->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
