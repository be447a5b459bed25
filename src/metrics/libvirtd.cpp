#include "metrics/libvirtd.hpp"

namespace corvane::metrics {

LibvirtdCollector::LibvirtdCollector(const std::string& uri, std::shared_ptr<LibvirtApi> api)
    : uri_(uri),
      api_(std::move(api)),
      cpuUsage("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}) {}

void LibvirtdCollector::Collect(expo::SampleSink& sink) const {
  ScrapeCpuUsage(*api_, uri_, [&](const std::string& host, const std::string& vm, double value) {
    cpuUsage.collect(sink, {host, vm}, value);
  });
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(const std::string& uri, std::shared_ptr<LibvirtApi> api) {
  if (!api) api = std::make_shared<NativeLibvirtApi>();
  return std::make_shared<LibvirtdCollector>(uri, std::move(api));
}

}  // namespace corvane::metrics
