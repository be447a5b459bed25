/*
 * Wires the hypervisor metrics into the process-wide registry in start-up steps that meet in a few
 * file-level variables. Init registers a collector that reads those variables through callbacks,
 * so what the flag parser and the later steps store reaches it without registering again.
 * ApplyLibvirtSettings stores the scrape plan and, if a part needs it, builds one watcher whose
 * followers share their stores with the registered sources. EnableSelfMetrics sets the last
 * variable and adds two more sources. The variables have no lock, so all writes must be over
 * before scrapes begin.
 */
#include "metrics/init.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/flags/flags.hpp"
#include "logger/logger.hpp"
#include "metrics/descriptions/description_cache.hpp"
#include "metrics/descriptions/info_collector.hpp"
#include "metrics/events/event_counter.hpp"
#include "metrics/events/event_families.hpp"
#include "metrics/events/event_watcher.hpp"
#include "metrics/guest/guest_families.hpp"
#include "metrics/guest/guest_follower.hpp"
#include "metrics/guest/guest_reader.hpp"
#include "metrics/scrape/libvirtd.hpp"
#include "metrics/scrape/scrape_plan.hpp"
#include "metrics/self/process.hpp"
#include "metrics/status.hpp"

namespace corvane::metrics {
namespace {
std::string g_libvirt_uri;    // filled by the parse step, read at every scrape
ScrapePlan g_scrape_plan;     // set from the configuration file at start-up, read at every scrape
bool g_self_metrics = false;  // the same

// A source whose data the event watcher keeps fresh: it holds the watcher, so that the watcher lives as long
// as the registry holds any of its sources.
class WatchedSource final : public exporter::Metric {
 public:
  WatchedSource(std::shared_ptr<const exporter::Metric> source, std::shared_ptr<const EventWatcher> watcher)
      : source_(std::move(source)), watcher_(std::move(watcher)) {}

  void Collect(expo::SampleSink& sink) const override { source_->Collect(sink); }

 private:
  std::shared_ptr<const exporter::Metric> source_;
  // Held for its lifetime only. Being the last member, it is released before source_.
  std::shared_ptr<const EventWatcher> watcher_;
};
}  // namespace

void DeclareFlags(flags::Parser& parser) {
  parser.Flag("libvirt.uri", "Libvirt Connection URI").Default(kDefaultLibvirtUri).StringVar(&g_libvirt_uri);
}

void Init() {
  DeclareFlags(flags::CommandLine());
  SilenceLibvirtErrorPrinting();
  auto& registry = exporter::DefaultRegistry();
  // Callbacks instead of values: the flag was declared just above and the configuration is applied
  // later, so copies taken here would miss both.
  registry.Register(NewLibvirtdCollector([] { return g_libvirt_uri; }, [] { return g_scrape_plan; }, nullptr,
                                         [] { return g_self_metrics; }));
  registry.Register(NewStatus("exporter_status", "exporter status", {}));
}

void ApplyLibvirtSettings(const config::LibvirtSettings& settings) {
  g_scrape_plan = NewScrapePlan(settings);
  const InfoRequest info = NewInfoRequest(settings);
  const GuestRequest guest = NewGuestRequest(settings);
  // Only the log line depends on Present; the plan and the requests are used either way.
  if (settings.Present) {
    logger::Infof("{}{}{}{}", DescribeScrapePlan(g_scrape_plan), DescribeInfoRequest(info),
                  settings.Events ? "; events on" : "", DescribeGuestRequest(guest));
  }
  auto api = std::make_shared<NativeLibvirtApi>();
  auto wake = std::make_shared<WakeSignal>();
  // Each part that is turned on adds one follower and one source, so no followers also means no
  // sources, and the early return below drops nothing.
  std::vector<std::shared_ptr<EventFollower>> followers;
  std::vector<std::pair<std::string_view, std::shared_ptr<const exporter::Metric>>> sources;
  if (info.ReadsAnything()) {
    auto descriptions = std::make_shared<DescriptionFollower>(info, api, wake);
    // The lambda copies the pointer before the push_back below moves it away; in the other order
    // it would hold null.
    sources.emplace_back("info",
                         std::make_shared<InfoCollector>([descriptions] { return descriptions->Known(); }, info));
    followers.push_back(std::move(descriptions));
  }
  if (settings.Events) {
    auto counts = std::make_shared<EventCounts>();
    followers.push_back(std::make_shared<EventCountFollower>(counts, api, wake));
    sources.emplace_back("events", std::make_shared<EventCollector>(std::move(counts)));
  }
  if (guest.ReadsAnything()) {
    auto store = std::make_shared<GuestStore>();
    followers.push_back(std::make_shared<GuestFollower>(guest, api, wake, store));
    sources.emplace_back("guest", std::make_shared<GuestCollector>(std::move(store)));
  }
  if (followers.empty()) return;
  // The sources share the watcher, and the registry holds the sources for the rest of the process.
  auto watcher = std::make_shared<EventWatcher>(g_libvirt_uri, api, wake, std::move(followers));
  // The sources are moved out while the watcher is copied into each wrapper. With info and events
  // on and guest off, two parts are registered on one watcher.
  for (auto& [part, source] : sources) {
    exporter::DefaultRegistry().Register(
        exporter::NamedPart(part, std::make_shared<WatchedSource>(std::move(source), watcher)));
  }
}

void EnableSelfMetrics(std::shared_ptr<const exporter::Metric> http_side) {
  g_self_metrics = true;
  auto& registry = exporter::DefaultRegistry();
  registry.Register(exporter::NamedPart("self", std::move(http_side)));
  registry.Register(exporter::NamedPart("self", std::make_shared<ProcessSource>()));
}

// A kind of thread that the module newly starts must be added here, or the connection bound leaves
// it out.
std::vector<ThreadKind> ThreadKinds() {
  return {BoundedScrapes::kWorkers, JobQueries::kWorkers, EventWatcher::kThreads, GuestReader::kAsks,
          GuestReader::kScheduler};
}

}  // namespace corvane::metrics
