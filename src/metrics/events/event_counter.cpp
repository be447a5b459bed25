/*
 * Counts libvirt's domain events into EventCounts. Most callbacks count at once, while I/O errors
 * and stopped domains are parked in Pending under its mutex until the wake signal brings the
 * watcher's thread to Work. Work resolves them with libvirt calls and then logs dropped events.
 * Opened and Refresh compare the counted domains with a fresh listing, which catches domains that
 * went away without an event being heard.
 */
#include "metrics/events/event_counter.hpp"

#include <pugixml.hpp>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "logger/logger.hpp"
#include "metrics/events/event_names.hpp"

namespace corvane::metrics {

// An I/O error as the event names it, to be counted once its device alias is resolved to the disk's target.
struct IoErrorEvent {
  std::string vm;
  std::string uuid;
  std::string source_file;
  std::string alias;
  std::string action;
  std::string reason;

  // Makes the whole event usable as a map key, so equal errors share one entry: 500 identical
  // errors between two runs of Work take one entry with the count 500.
  friend auto operator<=>(const IoErrorEvent&, const IoErrorEvent&) = default;
};

// Shared: a callback's data may outlive the follower until libvirt frees it.
struct EventCountFollower::Pending {
  Pending(std::shared_ptr<EventCounts> counted, std::shared_ptr<LibvirtApi> layer, std::shared_ptr<WakeSignal> signal)
      : counts(std::move(counted)), api(std::move(layer)), wake(std::move(signal)) {}

  const std::shared_ptr<EventCounts> counts;
  const std::shared_ptr<LibvirtApi> api;
  const std::shared_ptr<WakeSignal> wake;
  // Guards the three maps below. The pointers above are const, and EventCounts has its own lock.
  std::mutex mu;
  std::map<std::string, std::string> stopped;  // domain name to UUID: may have been transient
  std::map<IoErrorEvent, std::uint64_t> io_errors;
  // Per domain UUID, the target of each disk's device alias; forgotten at the domain's lifecycle events.
  std::map<std::string, std::map<std::string, std::string>> targets;
};

namespace {

using Pending = EventCountFollower::Pending;

Pending& PendingOf(void* opaque) { return FollowerState<Pending>(opaque); }

struct EventDomain {
  std::string vm;
  std::string uuid;
};

// Both name and UUID are needed: the counts are kept by name, and the UUID tells a domain from a
// later one of the same name. If either cannot be read, the callers skip the event.
std::optional<EventDomain> DomainOf(Pending& pending, virDomainPtr dom) {
  auto vm = pending.api->DomainGetName(dom);
  auto uuid = pending.api->DomainGetUUIDString(dom);
  if (!vm.ok() || !uuid.ok()) return std::nullopt;
  return EventDomain{std::move(vm).value(), std::move(uuid).value()};
}

// The shared path of the callbacks whose events need no libvirt call beyond the domain's name and
// UUID. Families without further labels leave `labels` empty.
void CountOf(void* opaque, virDomainPtr dom, EventFamily family, std::vector<std::string> labels = {}) {
  Pending& pending = PendingOf(opaque);
  const auto domain = DomainOf(pending, dom);
  if (!domain) return;
  // A drop wakes the watcher's thread, which logs it.
  if (!pending.counts->Count(domain->vm, domain->uuid, EventSeries{family, std::move(labels)},
                             EventCounts::Clock::now())) {
    pending.wake->Notify();
  }
}

int OnLifecycle(virConnectPtr /*conn*/, virDomainPtr dom, int event, int detail, void* opaque) {
  Pending& pending = PendingOf(opaque);
  const auto domain = DomainOf(pending, dom);
  if (!domain) return 0;
  auto names = LifecycleNamesOf(event, detail);
  const auto now = EventCounts::Clock::now();
  const bool counted = pending.counts->Count(
      domain->vm, domain->uuid, EventSeries{EventFamily::kLifecycle, {std::move(names.event), std::move(names.detail)}},
      now);
  {
    const std::lock_guard lock(pending.mu);
    // A start, stop or new definition can give an alias to another disk, so the known targets are
    // forgotten and the next I/O error reads them again.
    pending.targets.erase(domain->uuid);
    // If a name stops twice before Work runs, the later UUID replaces the earlier one.
    if (event == VIR_DOMAIN_EVENT_STOPPED) pending.stopped[domain->vm] = domain->uuid;
  }
  // Must come after Count, which clears the gone mark; in the other order an undefined domain
  // would look present again.
  if (event == VIR_DOMAIN_EVENT_UNDEFINED) pending.counts->Gone(domain->vm, domain->uuid, now);
  // A stop wakes the thread even when it was counted, since Work has to find out whether the
  // domain still exists.
  if (!counted || event == VIR_DOMAIN_EVENT_STOPPED) pending.wake->Notify();
  return 0;
}

void OnReboot(virConnectPtr /*conn*/, virDomainPtr dom, void* opaque) { CountOf(opaque, dom, EventFamily::kReboot); }

// Only collects the error: the disk's target may have to be read from the domain's XML, which is
// left to Work rather than done on the event loop.
void OnIoError(virConnectPtr /*conn*/, virDomainPtr dom, const char* source, const char* alias, int action,
               const char* reason, void* opaque) {
  Pending& pending = PendingOf(opaque);
  auto domain = DomainOf(pending, dom);
  if (!domain) return;
  // A std::string must not be built from a null pointer, so a missing text becomes an empty label.
  const auto text = [](const char* value) { return std::string(value == nullptr ? "" : value); };
  IoErrorEvent event{std::move(domain->vm), std::move(domain->uuid),   text(source),
                     text(alias),           IoErrorActionName(action), text(reason)};
  {
    const std::lock_guard lock(pending.mu);
    ++pending.io_errors[std::move(event)];
  }
  // Notified after the lock is released, so the woken thread does not run straight into it.
  pending.wake->Notify();
}

void OnWatchdog(virConnectPtr /*conn*/, virDomainPtr dom, int action, void* opaque) {
  CountOf(opaque, dom, EventFamily::kWatchdog, {WatchdogActionName(action)});
}

// The device is the one label. The path, threshold and excess are left out; as labels, each new
// excess value would open another series.
void OnBlockThreshold(virConnectPtr /*conn*/, virDomainPtr dom, const char* dev, const char* /*path*/,
                      unsigned long long /*threshold*/, unsigned long long /*excess*/, void* opaque) {
  CountOf(opaque, dom, EventFamily::kBlockThreshold, {dev == nullptr ? "" : dev});
}

void OnMemoryFailure(virConnectPtr /*conn*/, virDomainPtr dom, int recipient, int action, unsigned int /*flags*/,
                     void* opaque) {
  CountOf(opaque, dom, EventFamily::kMemoryFailure,
          {MemoryFailureRecipientName(recipient), MemoryFailureActionName(action)});
}

void OnControlError(virConnectPtr /*conn*/, virDomainPtr dom, void* opaque) {
  CountOf(opaque, dom, EventFamily::kControlError);
}

// VIR_DOMAIN_EVENT_CALLBACK casts each handler to one generic type, so the compiler does not check
// the pairing: a handler's parameters must be those libvirt passes for the ID beside it.
const std::array kEventCallbacks{
    EventCallback{VIR_DOMAIN_EVENT_ID_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(OnLifecycle)},
    EventCallback{VIR_DOMAIN_EVENT_ID_REBOOT, VIR_DOMAIN_EVENT_CALLBACK(OnReboot)},
    EventCallback{VIR_DOMAIN_EVENT_ID_IO_ERROR_REASON, VIR_DOMAIN_EVENT_CALLBACK(OnIoError)},
    EventCallback{VIR_DOMAIN_EVENT_ID_WATCHDOG, VIR_DOMAIN_EVENT_CALLBACK(OnWatchdog)},
    EventCallback{VIR_DOMAIN_EVENT_ID_BLOCK_THRESHOLD, VIR_DOMAIN_EVENT_CALLBACK(OnBlockThreshold)},
    EventCallback{VIR_DOMAIN_EVENT_ID_MEMORY_FAILURE, VIR_DOMAIN_EVENT_CALLBACK(OnMemoryFailure)},
    EventCallback{VIR_DOMAIN_EVENT_ID_CONTROL_ERROR, VIR_DOMAIN_EVENT_CALLBACK(OnControlError)},
};

// The names of the domains libvirt knows; none when they cannot be listed.
std::optional<std::set<std::string>> DomainNames(LibvirtApi& api, virConnectPtr conn) {
  // A failed listing must stay distinct from an empty one: passed to Retain, an empty set marks
  // every counted domain as gone.
  auto listed = api.ConnectListAllDomains(conn);
  if (!listed.ok()) {
    logger::Errorf("Failed to list domains for their events: {}", listed.error());
    return std::nullopt;
  }
  const Domains domains(api, *listed);
  std::set<std::string> names;
  for (virDomainPtr dom : domains.domains()) {
    if (auto name = api.DomainGetName(dom); name.ok()) names.insert(std::move(name).value());
  }
  return names;
}

// Each disk's device alias and target in a live domain description.
std::map<std::string, std::string> TargetsByAlias(const std::string& xml) {
  // Stays empty when the XML cannot be parsed.
  std::map<std::string, std::string> targets;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return targets;
  for (const pugi::xml_node disk : doc.child("domain").child("devices").children("disk")) {
    // pugixml gives an empty string, not null, for a missing node or attribute, so the chained
    // lookups need no checks. A disk with alias "virtio-disk0" and target "vda" yields that pair;
    // one without an alias is skipped.
    const char* alias = disk.child("alias").attribute("name").value();
    const char* target = disk.child("target").attribute("dev").value();
    if (*alias != '\0') targets.emplace(alias, target);
  }
  return targets;
}

// Looks the domain up by UUID, so a new domain that took over the name is not read in its place.
// On failure the map is empty and the error is counted with an empty target.
std::map<std::string, std::string> ReadTargets(LibvirtApi& api, virConnectPtr conn, const std::string& uuid) {
  auto found = api.DomainLookupByUUIDString(conn, uuid.c_str());
  if (!found.ok()) return {};
  const DomainHandle dom(api, *found);
  auto xml = api.DomainGetXMLDesc(dom.get());
  if (!xml.ok()) {
    logger::Debugf("Disks of domain {} not read for its I/O errors: {}", uuid, xml.error());
    return {};
  }
  return TargetsByAlias(*xml);
}

}  // namespace

EventCountFollower::EventCountFollower(std::shared_ptr<EventCounts> counts, std::shared_ptr<LibvirtApi> api,
                                       std::shared_ptr<WakeSignal> wake)
    : pending_(std::make_shared<Pending>(std::move(counts), std::move(api), std::move(wake))) {
  // The limits are read through pending_ because `counts` has been moved from by now.
  const EventCountLimits& limits = pending_->counts->limits();
  logger::Debugf("Domain events: at most {} series, kept {} s after their domain is gone", limits.max_series,
                 std::chrono::duration_cast<std::chrono::seconds>(limits.retention).count());
}

std::vector<FollowedEventData> EventCountFollower::Events() { return FollowEvents(kEventCallbacks, pending_); }

bool EventCountFollower::Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool reopened) {
  const auto names = DomainNames(api, conn);
  // Returns before any state is touched, so a failed listing leaves the counts as they were.
  if (!names) return false;
  pending_->counts->SetHost(host);
  pending_->counts->Retain(*names, EventCounts::Clock::now());
  // Set last: each call locks on its own and a scrape may fall in between, so a snapshot that says
  // connected already has the host and the compared domains.
  pending_->counts->SetConnected(true);
  if (reopened) logger::Infof("Counting domain events again; those while the event connection was closed are lost");
  return true;
}

// Only the flag changes; the counts and the host name stay for the scrapes that follow.
void EventCountFollower::Closed() { pending_->counts->SetConnected(false); }

void EventCountFollower::Work(LibvirtApi& api, virConnectPtr conn) {
  std::map<std::string, std::string> stopped;
  std::map<IoErrorEvent, std::uint64_t> io_errors;
  {
    // Swapping keeps the lock short, so callbacks do not wait for the libvirt calls below. Events
    // that arrive meanwhile go into the emptied maps for the next run.
    const std::lock_guard lock(pending_->mu);
    stopped.swap(pending_->stopped);
    io_errors.swap(pending_->io_errors);
  }
  EventCounts& counts = *pending_->counts;
  // A transient domain is gone once stopped: one listing tells for all the domains that stopped.
  if (!stopped.empty()) {
    // If the listing fails, these stops are not tried again here; the next successful Refresh
    // marks the missing domains through Retain.
    if (const auto names = DomainNames(api, conn)) {
      for (const auto& [vm, uuid] : stopped) {
        // A persistent domain is still listed after its stop and keeps its series unmarked. The
        // UUID keeps Gone from marking a new domain that has since been counted under the name.
        if (!names->contains(vm)) counts.Gone(vm, uuid, EventCounts::Clock::now());
      }
    }
  }
  for (const auto& [event, times] : io_errors) {
    std::string target;
    {
      // Taken for the lookup alone and again for the store, so the lock is not held while
      // ReadTargets calls libvirt.
      const std::lock_guard lock(pending_->mu);
      if (auto known = pending_->targets.find(event.uuid); known != pending_->targets.end()) {
        if (auto alias = known->second.find(event.alias); alias != known->second.end()) target = alias->second;
      }
    }
    // Empty when the domain or the alias is not known yet, or when the disk had no target; each
    // case reads the XML again. If that brings nothing either, the error still counts, with an
    // empty target.
    if (target.empty()) {
      auto targets = ReadTargets(api, conn, event.uuid);
      if (auto alias = targets.find(event.alias); alias != targets.end()) target = alias->second;
      const std::lock_guard lock(pending_->mu);
      pending_->targets[event.uuid] = std::move(targets);
    }
    // Adds all equal errors at once: an entry seen 30 times raises its series by 30.
    counts.Count(event.vm, event.uuid,
                 EventSeries{EventFamily::kIoError, {target, event.source_file, event.action, event.reason}},
                 EventCounts::Clock::now(), times);
  }
  LogDropped();
}

void EventCountFollower::Refresh(LibvirtApi& api, virConnectPtr conn) {
  // Without a listing nothing is marked, and the next refresh tries again.
  if (const auto names = DomainNames(api, conn)) pending_->counts->Retain(*names, EventCounts::Clock::now());
}

void EventCountFollower::LogDropped() {
  const auto now = std::chrono::steady_clock::now();
  // Checked before TakeDropped, which resets the number. If 40 events are dropped 20 seconds after
  // a message, they stay counted and go into a message once the minute is over.
  if (now - last_drop_log_ < kDropLogInterval) return;
  const std::uint64_t dropped = pending_->counts->TakeDropped();
  // With nothing dropped the time is left alone, so quiet calls do not delay the next message.
  if (dropped == 0) return;
  last_drop_log_ = now;
  logger::Errorf("Dropped {} domain events: the bound of {} event series is reached", dropped,
                 pending_->counts->limits().max_series);
}

}  // namespace corvane::metrics
