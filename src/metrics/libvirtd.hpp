#pragma once
// The hypervisor statistics collector: one libvirt connection per scrape, one CPU sample per domain, and
// the families of the statistics groups that the configuration exports.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "metrics/cpu_scrape.hpp"
#include "metrics/job_stats.hpp"
#include "metrics/libvirt_health.hpp"
#include "metrics/metrics.hpp"
#include "metrics/scrape_bound.hpp"
#include "metrics/storage_pools.hpp"

namespace corvane::metrics {

class LibvirtdCollector final : public exporter::Metric {
 public:
  // Gives the libvirt connection URI at every scrape: the libvirt.uri flag is parsed after the collector
  // is registered.
  using UriSource = std::function<std::string()>;
  // Gives the statistics request at every scrape: the configuration file is read after the collector is
  // registered.
  using RequestSource = std::function<StatsRequest()>;
  // Says at every scrape whether to send the libvirt health families (see LibvirtHealth) too; empty: never.
  using HealthSource = std::function<bool()>;

  LibvirtdCollector(UriSource uri, RequestSource request, std::shared_ptr<LibvirtApi> api, HealthSource health = {});

  // One scrape on the calling thread, however long libvirt takes: connects, emits
  // `libvirtd_cpu_usage_seconds_total` per domain and the exported groups' families, releases everything.
  void Collect(expo::SampleSink& sink) const override;

  // The same scrape; with a deadline in `context` it waits for libvirt only until then (see
  // BoundedScrapes) and emits the samples only when libvirt answered in time. With the request's
  // `share_rounds`, both join the round in flight that asks libvirt the same (BoundedScrapes::ScrapeShared).
  void CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const override;

 private:
  void EmitStat(expo::SampleSink& sink, StatSample sample) const;
  // The samples of the job queries that answered by `deadline` (none: however long they take).
  void EmitJobs(expo::SampleSink& sink, const std::shared_ptr<JobBatch>& jobs,
                std::optional<std::chrono::steady_clock::time_point> deadline) const;
  [[nodiscard]] bool Healthy() const { return health_ && health_(); }
  // The samples of a shared round, which other scrapes read as well, and its health families when `healthy`;
  // a null result (the round was given up on or never ran) gives no samples and, for the health families,
  // a down scrape that waited `waited`; the job queries are waited for until `deadline`, if any.
  void EmitShared(expo::SampleSink& sink, const RoundResult& scraped, bool healthy, bool versions,
                  std::chrono::nanoseconds waited, std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // Scrapes by joining the round in flight that asks the same, waiting for it until `deadline`, if any.
  void CollectShared(expo::SampleSink& sink, const StatsRequest& request,
                     std::optional<std::chrono::steady_clock::time_point> deadline) const;

  UriSource uri_;
  RequestSource request_;
  std::shared_ptr<LibvirtApi> api_;
  HealthSource health_;
  std::shared_ptr<LibvirtHealth> health_families_;  // shared: collecting is const, the versions read is not
  std::shared_ptr<const JobQueries> jobs_;
  BoundedScrapes bounded_;
  baseMetrics cpuUsage;
  std::vector<std::vector<baseMetrics>> groupFamilies;  // by FamilyRef: group, then family
  StoragePoolFamilies poolFamilies;
  JobFamilies jobFamilies;
};

// A collector with the given libvirt layer, the native one when none is given.
std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        LibvirtdCollector::RequestSource request,
                                                        std::shared_ptr<LibvirtApi> api = nullptr,
                                                        LibvirtdCollector::HealthSource health = {});
// The same with the default request, which exports no group.
std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        std::shared_ptr<LibvirtApi> api = nullptr);

}  // namespace corvane::metrics
