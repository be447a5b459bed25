#include "metrics/init.hpp"

#include <string>

#include "exporter/registry.hpp"
#include "lib/flags/flags.hpp"
#include "logger/logger.hpp"
#include "metrics/description_cache.hpp"
#include "metrics/info_collector.hpp"
#include "metrics/libvirtd.hpp"
#include "metrics/process.hpp"
#include "metrics/stats_request.hpp"
#include "metrics/status.hpp"

namespace corvane::metrics {
namespace {
std::string g_libvirt_uri;     // filled by the parse step, read at every scrape
StatsRequest g_stats_request;  // set from the configuration file at start-up, read at every scrape
bool g_self_metrics = false;   // the same
}  // namespace

void DeclareFlags(flags::Parser& parser) {
  parser.Flag("libvirt.uri", "Libvirt Connection URI").Default(kDefaultLibvirtUri).StringVar(&g_libvirt_uri);
}

void Init() {
  DeclareFlags(flags::CommandLine());
  SilenceLibvirtErrorPrinting();
  auto& registry = exporter::DefaultRegistry();
  registry.Register(NewLibvirtdCollector([] { return g_libvirt_uri; }, [] { return g_stats_request; }, nullptr,
                                         [] { return g_self_metrics; }));
  registry.Register(NewStatus("exporter_status", "exporter status", {}));
}

void ApplyLibvirtSettings(const config::LibvirtSettings& settings) {
  g_stats_request = NewStatsRequest(settings);
  const InfoRequest info = NewInfoRequest(settings);
  if (settings.Present) logger::Infof("{}{}", DescribeStatsRequest(g_stats_request), DescribeInfoRequest(info));
  if (!info.enabled) return;
  // The collector owns the watcher, and the registry the collector, for the rest of the process.
  auto watcher = std::make_shared<DescriptionWatcher>(g_libvirt_uri, info, std::make_shared<NativeLibvirtApi>());
  exporter::DefaultRegistry().Register(std::make_shared<InfoCollector>([watcher] { return watcher->Known(); }, info));
}

void EnableSelfMetrics() {
  g_self_metrics = true;
  exporter::DefaultRegistry().Register(std::make_shared<ProcessSource>());
}

}  // namespace corvane::metrics
