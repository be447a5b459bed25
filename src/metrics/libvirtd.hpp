#pragma once
// The hypervisor statistics collector: one libvirt connection per scrape, one CPU sample per domain.

#include <memory>
#include <string>

#include "exporter/registry.hpp"
#include "metrics/cpu_scrape.hpp"
#include "metrics/metrics.hpp"

namespace corvane::metrics {

class LibvirtdCollector final : public exporter::Metric {
 public:
  // `uri` is read at every scrape: it is the libvirt.uri flag's variable, filled by the parse step.
  LibvirtdCollector(const std::string& uri, std::shared_ptr<LibvirtApi> api);

  // One scrape: connects, emits `libvirtd_cpu_usage_seconds_total` per domain, releases everything.
  void Collect(expo::SampleSink& sink) const override;

 private:
  const std::string& uri_;
  std::shared_ptr<LibvirtApi> api_;
  baseMetrics cpuUsage;
};

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(const std::string& uri,
                                                        std::shared_ptr<LibvirtApi> api = nullptr);

}  // namespace corvane::metrics
