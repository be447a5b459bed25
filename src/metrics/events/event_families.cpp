/*
 * Turns the event counts held in memory into counter samples for a scrape. A compile-time table
 * gives every event family its metric name, help text and own labels, and the collector builds one
 * metric object per row when it is constructed. On a scrape it takes one snapshot of the shared
 * counts and routes each sample to its family by using the enum value as an index. Table, enum and
 * vector must therefore agree in order, and a sample's label values must come in the order of the
 * label names here.
 */
#include "metrics/events/event_families.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace corvane::metrics {
namespace {

// The views point at string literals and at the constexpr arrays below, which live as long as the
// program, so a row owns nothing.
struct EventFamilyDef {
  EventFamily family;
  std::string_view name;
  std::string_view help;
  std::span<const std::string_view> labels;  // after host and vm
};

constexpr std::array<std::string_view, 2> kLifecycleLabels{"event", "detail"};
constexpr std::array<std::string_view, 4> kIoErrorLabels{"target_device", "source_file", "action", "reason"};
constexpr std::array<std::string_view, 1> kActionLabel{"action"};
constexpr std::array<std::string_view, 1> kTargetLabel{"target_device"};
constexpr std::array<std::string_view, 2> kMemoryFailureLabels{"recipient", "action"};

constexpr std::array kFamilies{
    EventFamilyDef{EventFamily::kLifecycle, "libvirt_domain_lifecycle_events_total",
                   "Lifecycle events of the domain that corvane heard since it started, by event and detail.",
                   kLifecycleLabels},
    EventFamilyDef{EventFamily::kReboot,
                   "libvirt_domain_reboot_events_total",
                   "Reboots of the domain that corvane heard since it started.",
                   {}},
    EventFamilyDef{EventFamily::kIoError, "libvirt_domain_io_error_events_total",
                   "Disk I/O errors of the domain that corvane heard since it started, by disk, action and reason.",
                   kIoErrorLabels},
    EventFamilyDef{EventFamily::kWatchdog, "libvirt_domain_watchdog_events_total",
                   "Watchdog firings of the domain that corvane heard since it started, by action.", kActionLabel},
    EventFamilyDef{EventFamily::kBlockThreshold, "libvirt_domain_block_threshold_events_total",
                   "Block thresholds the domain's disks crossed that corvane heard since it started.", kTargetLabel},
    EventFamilyDef{EventFamily::kMemoryFailure, "libvirt_domain_memory_failure_events_total",
                   "Memory failures of the domain that corvane heard since it started, by recipient and action.",
                   kMemoryFailureLabels},
    EventFamilyDef{EventFamily::kControlError,
                   "libvirt_domain_control_error_events_total",
                   "Errors of libvirt's control of the domain that corvane heard since it started.",
                   {}},
};

// Compares each row's position with its enum value, so a row of value 2 at position 3 fails. The
// last line catches rows missing or added at the end, which the loop cannot see; it relies on
// kControlError being the last enumerator, so a family added after that must be named there
// instead.
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    if (static_cast<std::size_t>(kFamilies[i].family) != i) return false;
  }
  return static_cast<std::size_t>(EventFamily::kControlError) + 1 == kFamilies.size();
}
static_assert(InEnumOrder(), "one family per EventFamily, in its order");

std::vector<baseMetrics> NewFamilies() {
  std::vector<baseMetrics> families;
  families.reserve(kFamilies.size());
  for (const EventFamilyDef& def : kFamilies) {
    // Every family starts with host and vm: lifecycle ends up with host, vm, event, detail, and
    // reboot with host, vm alone. Collect builds the values in this same order.
    std::vector<std::string> labels{"host", "vm"};
    labels.insert(labels.end(), def.labels.begin(), def.labels.end());
    families.emplace_back(std::string(def.name), std::string(def.help), std::move(labels), expo::Kind::kCounter);
  }
  return families;
}

}  // namespace

EventCollector::EventCollector(std::shared_ptr<EventCounts> counts)
    : counts_(std::move(counts)),
      connection_up_("libvirt_events_connection_up",
                     "Whether corvane's event connection to libvirt is open (1) or not (0): events while it is not "
                     "are not counted.",
                     {}),
      families_(NewFamilies()) {}

void EventCollector::Collect(expo::SampleSink& sink) const {
  // The connection state and the counts of one scrape come from this single call.
  const EventSnapshot snapshot = counts_->Snapshot(EventCounts::Clock::now());
  connection_up_.collect(sink, {}, snapshot.connected ? 1 : 0);
  for (const EventSample& sample : snapshot.samples) {
    std::vector<std::string> labels{snapshot.host, sample.vm};
    labels.insert(labels.end(), sample.series.labels.begin(), sample.series.labels.end());
    // The index is within range because families_ has one entry per enumerator, in enum order, as
    // the static_assert above ensures.
    families_[static_cast<std::size_t>(sample.series.family)].collect(sink, std::move(labels),
                                                                      static_cast<double>(sample.count));
  }
}

}  // namespace corvane::metrics
