#include "metrics/init.hpp"

#include <string>

#include "exporter/registry.hpp"
#include "lib/flags/flags.hpp"
#include "logger/logger.hpp"
#include "metrics/descriptions/description_cache.hpp"
#include "metrics/descriptions/info_collector.hpp"
#include "metrics/scrape/libvirtd.hpp"
#include "metrics/scrape/scrape_plan.hpp"
#include "metrics/self/process.hpp"
#include "metrics/status.hpp"

namespace corvane::metrics {
namespace {
std::string g_libvirt_uri;    // filled by the parse step, read at every scrape
ScrapePlan g_scrape_plan;     // set from the configuration file at start-up, read at every scrape
bool g_self_metrics = false;  // the same
}  // namespace

void DeclareFlags(flags::Parser& parser) {
  parser.Flag("libvirt.uri", "Libvirt Connection URI").Default(kDefaultLibvirtUri).StringVar(&g_libvirt_uri);
}

void Init() {
  DeclareFlags(flags::CommandLine());
  SilenceLibvirtErrorPrinting();
  auto& registry = exporter::DefaultRegistry();
  registry.Register(NewLibvirtdCollector([] { return g_libvirt_uri; }, [] { return g_scrape_plan; }, nullptr,
                                         [] { return g_self_metrics; }));
  registry.Register(NewStatus("exporter_status", "exporter status", {}));
}

void ApplyLibvirtSettings(const config::LibvirtSettings& settings) {
  g_scrape_plan = NewScrapePlan(settings);
  const InfoRequest info = NewInfoRequest(settings);
  if (settings.Present) logger::Infof("{}{}", DescribeScrapePlan(g_scrape_plan), DescribeInfoRequest(info));
  if (!info.ReadsAnything()) return;
  // The collector owns the watcher, and the registry the collector, for the rest of the process.
  auto watcher = std::make_shared<DescriptionWatcher>(g_libvirt_uri, info, std::make_shared<NativeLibvirtApi>());
  exporter::DefaultRegistry().Register(std::make_shared<InfoCollector>([watcher] { return watcher->Known(); }, info));
}

void EnableSelfMetrics(std::shared_ptr<const exporter::Metric> http_side) {
  g_self_metrics = true;
  auto& registry = exporter::DefaultRegistry();
  registry.Register(std::move(http_side));
  registry.Register(std::make_shared<ProcessSource>());
}

std::vector<ThreadKind> ThreadKinds() {
  return {BoundedScrapes::kWorkers, JobQueries::kWorkers, DescriptionWatcher::kThreads};
}

}  // namespace corvane::metrics
