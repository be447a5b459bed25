#include "metrics/libvirtd.hpp"

namespace corvane::metrics {

LibvirtdCollector::LibvirtdCollector(const std::string& uri, std::shared_ptr<LibvirtApi> api)
    : uri_(uri),
      api_(std::move(api)),
      bounded_(api_),
      cpuUsage("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}) {}

void LibvirtdCollector::Collect(expo::SampleSink& sink) const {
  ScrapeCpuUsage(*api_, uri_, [&](const std::string& host, const std::string& vm, double value) {
    cpuUsage.collect(sink, {host, vm}, value);
  });
}

void LibvirtdCollector::CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const {
  if (!context.deadline) return Collect(sink);
  for (const CpuSample& sample : bounded_.Scrape(uri_, *context.deadline)) {
    cpuUsage.collect(sink, {sample.host, sample.vm}, sample.value);
  }
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(const std::string& uri, std::shared_ptr<LibvirtApi> api) {
  if (!api) api = std::make_shared<NativeLibvirtApi>();
  return std::make_shared<LibvirtdCollector>(uri, std::move(api));
}

}  // namespace corvane::metrics
