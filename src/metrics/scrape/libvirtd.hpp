#pragma once
// The hypervisor collector: one round of libvirt work per scrape (see RunScrape), run as the plan says, and
// the families of what it gathered.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/registry.hpp"
#include "metrics/scrape/job_queries.hpp"
#include "metrics/scrape/libvirt_health.hpp"
#include "metrics/scrape/pipeline.hpp"
#include "metrics/scrape/scrape_bound.hpp"
#include "metrics/scrape/scrape_families.hpp"

namespace corvane::metrics {

class LibvirtdCollector final : public exporter::Metric {
 public:
  // Gives the libvirt connection URI at every scrape: the libvirt.uri flag is parsed after the collector
  // is registered.
  using UriSource = std::function<std::string()>;
  // Gives the scrape plan at every scrape: the configuration file is read after the collector is
  // registered.
  using PlanSource = std::function<ScrapePlan()>;
  // Says at every scrape whether to send the libvirt health families (see LibvirtHealth) too; empty: never.
  using HealthSource = std::function<bool()>;

  LibvirtdCollector(UriSource uri, PlanSource plan, std::shared_ptr<LibvirtApi> api, HealthSource health = {});

  // One scrape on the calling thread, however long libvirt takes (its job queries aside: see
  // AwaitJobSamples).
  void Collect(expo::SampleSink& sink) const override;

  // The same scrape; with a deadline in `context` it waits for libvirt only until then (see
  // BoundedScrapes) and sends the samples only when libvirt answered in time. With the plan's
  // `share_rounds`, both join the round in flight that asks libvirt the same (BoundedScrapes::ScrapeShared).
  // A selection of parts narrows the plan (see SelectParts); the health families are the part "self".
  void CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const override;

  // The plan's parts, and "self" while the health families are sent.
  [[nodiscard]] std::vector<std::string_view> Parts() const override;

 private:
  using Deadline = ScrapeFamilies::Deadline;

  void Scrape(expo::SampleSink& sink, const expo::GatherContext& context) const;
  // Runs the round the way the plan and the deadline say: shared, on a worker until the deadline, or on
  // the calling thread. A round given up on or skipped gives no samples, down, with the time waited.
  [[nodiscard]] ScrapedSamples RunRound(const RoundRequest& request, Deadline deadline) const;

  UriSource uri_;
  PlanSource plan_;
  std::shared_ptr<LibvirtApi> api_;
  HealthSource health_;
  std::shared_ptr<LibvirtHealth> health_families_;  // shared: collecting is const, the versions read is not
  std::shared_ptr<const JobQueries> jobs_;
  BoundedScrapes bounded_;
  ScrapeFamilies families_;
};

// A collector with the given libvirt layer, the native one when none is given.
std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        LibvirtdCollector::PlanSource plan,
                                                        std::shared_ptr<LibvirtApi> api = nullptr,
                                                        LibvirtdCollector::HealthSource health = {});
// The same with the default plan, which exports no group.
std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        std::shared_ptr<LibvirtApi> api = nullptr);

}  // namespace corvane::metrics
