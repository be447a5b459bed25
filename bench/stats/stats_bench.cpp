// corvane's own work in one scrape of N domains, without the setting and with every statistics group:
// the collector reads prebuilt statistics records (those of a sandbox domain: a disk, a network card, a
// balloon, one vCPU) from a libvirt layer that answers at once, and the answer is gathered and encoded as
// text. The difference between the two is what exporting the groups costs on top of the same call.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "logger/logger.hpp"
#include "metrics/scrape/libvirtd.hpp"

namespace corvane::metrics {
namespace {

virTypedParameter Param(const char* name, int type) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = type;
  return param;
}

virTypedParameter ULLong(const char* name, unsigned long long value) {
  auto param = Param(name, VIR_TYPED_PARAM_ULLONG);
  param.value.ul = value;
  return param;
}

virTypedParameter UInt(const char* name, unsigned int value) {
  auto param = Param(name, VIR_TYPED_PARAM_UINT);
  param.value.ui = value;
  return param;
}

virTypedParameter Int(const char* name, int value) {
  auto param = Param(name, VIR_TYPED_PARAM_INT);
  param.value.i = value;
  return param;
}

virTypedParameter Text(const char* name, const char* value) {
  auto param = Param(name, VIR_TYPED_PARAM_STRING);
  param.value.s = const_cast<char*>(value);  // NOLINT: libvirt's type has no const; nothing writes it
  return param;
}

// The fields `virsh domstats` shows for a sandbox domain, in libvirt's order.
std::vector<virTypedParameter> SandboxRecord(unsigned long long seed) {
  return {
      Int("state.state", 1),
      Int("state.reason", 1),
      ULLong("cpu.time", seed * 3),
      ULLong("cpu.user", seed * 2),
      ULLong("cpu.system", seed),
      UInt("cpu.cache.monitor.count", 0),
      ULLong("cpu.haltpoll.success.time", 0),
      ULLong("cpu.haltpoll.fail.time", 0),
      ULLong("balloon.current", 32768),
      ULLong("balloon.maximum", 32768),
      ULLong("balloon.last-update", 0),
      ULLong("balloon.rss", 40000 + seed % 1000),
      UInt("vcpu.current", 1),
      UInt("vcpu.maximum", 1),
      Int("vcpu.0.state", 1),
      ULLong("vcpu.0.time", seed),
      ULLong("vcpu.0.wait", 0),
      ULLong("vcpu.0.delay", seed / 3),
      UInt("net.count", 1),
      Text("net.0.name", "vnet12"),
      ULLong("net.0.rx.bytes", 90),
      ULLong("net.0.rx.pkts", 1),
      ULLong("net.0.rx.errs", 0),
      ULLong("net.0.rx.drop", 0),
      ULLong("net.0.tx.bytes", 0),
      ULLong("net.0.tx.pkts", 0),
      ULLong("net.0.tx.errs", 0),
      ULLong("net.0.tx.drop", 0),
      UInt("block.count", 1),
      Text("block.0.name", "vda"),
      Text("block.0.path", "/var/lib/libvirt/images/corvane-sandbox-halt.img"),
      UInt("block.0.backingIndex", 1),
      ULLong("block.0.rd.reqs", 1),
      ULLong("block.0.rd.bytes", 512),
      ULLong("block.0.rd.times", 441112),
      ULLong("block.0.wr.reqs", 0),
      ULLong("block.0.wr.bytes", 0),
      ULLong("block.0.wr.times", 0),
      ULLong("block.0.fl.reqs", 0),
      ULLong("block.0.fl.times", 0),
      ULLong("block.0.allocation", 0),
      ULLong("block.0.capacity", 1048576),
      ULLong("block.0.physical", 4096),
      UInt("dirtyrate.calc_status", 0),
  };
}

// Hands out the same records on every call; read-only afterwards, so scrapes never change it. Of the calls
// the benchmark's scrapes make, only the typed-parameter reads are left to libvirt.
class PrebuiltLibvirt final : public NativeLibvirtApi {
 public:
  explicit PrebuiltLibvirt(std::size_t domains) {
    for (std::size_t i = 0; i < domains; ++i) {
      names_.push_back("corvane-sbx-" + std::to_string(i + 1));
      params_.push_back(SandboxRecord(1'000'000'000ULL + i * 7919));
    }
    for (std::size_t i = 0; i < domains; ++i) {
      records_.push_back(
          {reinterpret_cast<virDomainPtr>(&names_[i]), params_[i].data(), static_cast<int>(params_[i].size())});
    }
    for (auto& record : records_) list_.push_back(&record);
    list_.push_back(nullptr);
  }

  Result<virConnectPtr> ConnectOpen(const char* /*uri*/) override { return reinterpret_cast<virConnectPtr>(this); }
  void ConnectClose(virConnectPtr /*conn*/) override {}
  Result<StatsRecordList> ConnectGetAllDomainStats(virConnectPtr /*conn*/, unsigned int /*stats*/,
                                                   unsigned int /*flags*/) override {
    return StatsRecordList{list_.data(), records_.size()};
  }
  void DomainStatsRecordListFree(virDomainStatsRecordPtr* /*records*/) override {}
  Result<char*> ConnectGetHostname(virConnectPtr /*conn*/) override { return hostname_.data(); }
  void FreeHostname(char* /*hostname*/) override {}
  Result<std::string> DomainGetName(virDomainPtr dom) override { return *reinterpret_cast<std::string*>(dom); }
  // The benchmark's requests read CPU figures from the statistics call only.
  Result<int> DomainGetCPUStats(virDomainPtr /*dom*/, std::span<virTypedParameter> /*params*/) override {
    return Error("not offered by the benchmark's records");
  }
  void TypedParamsClear(virTypedParameterPtr /*params*/, int /*nparams*/) override {}

 private:
  std::string hostname_ = "hypervisor-01.example.org";
  std::deque<std::string> names_;
  std::deque<std::vector<virTypedParameter>> params_;
  std::vector<virDomainStatsRecord> records_;
  std::vector<virDomainStatsRecordPtr> list_;
};

// Arguments: domains, every group (1) or none (0).
void BM_Scrape(benchmark::State& state) {
  logger::Default().SetLevel(logger::Level::kError);  // not the scrape's line on standard error every time
  const auto domains = static_cast<std::size_t>(state.range(0));
  config::LibvirtSettings setting;
  if (state.range(1) != 0) setting.Stats = {{"state", "cpu", "balloon", "vcpu", "interface", "block"}};
  const ScrapePlan plan = NewScrapePlan(setting);
  const std::string uri = "qemu:///system";
  exporter::Registry sources;
  sources.Register(
      NewLibvirtdCollector([uri] { return uri; }, [plan] { return plan; }, std::make_shared<PrebuiltLibvirt>(domains)));
  expo::Registry promReg;
  (void)promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = expo::ServeMetrics(promReg, "", {});
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Scrape)->ArgsProduct({{1, 10, 50}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::metrics

BENCHMARK_MAIN();
