#include "metrics/descriptions/description_cache.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "logger/logger.hpp"

namespace corvane::metrics {

void DescriptionCache::SetHost(std::string host) {
  const std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void DescriptionCache::Put(const std::string& uuid, DomainDescription description) {
  auto shared = std::make_shared<const DomainDescription>(std::move(description));
  const std::lock_guard lock(mu_);
  entries_[uuid] = std::move(shared);
}

void DescriptionCache::Remove(const std::string& uuid) {
  const std::lock_guard lock(mu_);
  entries_.erase(uuid);
}

void DescriptionCache::Retain(const std::set<std::string>& uuids) {
  const std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& entry) { return !uuids.contains(entry.first); });
}

KnownDescriptions DescriptionCache::Known() const {
  KnownDescriptions known;
  const std::lock_guard lock(mu_);
  known.host = host_;
  known.domains.reserve(entries_.size());
  for (const auto& [uuid, description] : entries_) known.domains.push_back(description);
  return known;
}

// What libvirt's event callbacks hand to the reading thread: domains to read again, domains undefined, and
// whether the connection closed; and the layer the callbacks call libvirt through.
struct DescriptionWatcher::Shared {
  explicit Shared(std::shared_ptr<LibvirtApi> layer) : api(std::move(layer)) {}

  // Shared: a callback's data may outlive the watcher until libvirt frees it.
  const std::shared_ptr<LibvirtApi> api;
  std::mutex mu;
  std::condition_variable_any changed;
  std::set<std::string> to_read;
  std::set<std::string> undefined;
  bool closed = false;

  void Read(std::string uuid) {
    {
      const std::lock_guard lock(mu);
      undefined.erase(uuid);
      to_read.insert(std::move(uuid));
    }
    changed.notify_all();
  }
  void Undefine(std::string uuid) {
    {
      const std::lock_guard lock(mu);
      to_read.erase(uuid);
      undefined.insert(std::move(uuid));
    }
    changed.notify_all();
  }
  void Close() {
    {
      const std::lock_guard lock(mu);
      closed = true;
    }
    changed.notify_all();
  }
};

namespace {

using Shared = DescriptionWatcher::Shared;

// libvirt's callbacks get a heap copy of the shared pointer, freed by libvirt once the callback can no
// longer run: a callback may still be under way when its deregistration returns.
void FreeShared(void* opaque) { delete static_cast<std::shared_ptr<Shared>*>(opaque); }
Shared& SharedOf(void* opaque) { return **static_cast<std::shared_ptr<Shared>*>(opaque); }

// The UUID of an event's domain; empty when it cannot be read.
std::string UuidOf(void* opaque, virDomainPtr dom) {
  auto uuid = SharedOf(opaque).api->DomainGetUUIDString(dom);
  return uuid.ok() ? std::move(uuid).value() : std::string();
}

void ReadAgain(virDomainPtr dom, void* opaque) {
  if (std::string uuid = UuidOf(opaque, dom); !uuid.empty()) SharedOf(opaque).Read(std::move(uuid));
}

// An int, as libvirt's type for lifecycle callbacks has it: libvirt ignores the value.
int OnLifecycle(virConnectPtr /*conn*/, virDomainPtr dom, int event, int /*detail*/, void* opaque) {
  std::string uuid = UuidOf(opaque, dom);
  if (uuid.empty()) return 0;
  if (event == VIR_DOMAIN_EVENT_UNDEFINED) {
    SharedOf(opaque).Undefine(std::move(uuid));
  } else {
    SharedOf(opaque).Read(std::move(uuid));
  }
  return 0;
}
void OnDevice(virConnectPtr /*conn*/, virDomainPtr dom, const char* /*alias*/, void* opaque) { ReadAgain(dom, opaque); }
void OnMetadata(virConnectPtr /*conn*/, virDomainPtr dom, int /*type*/, const char* /*ns*/, void* opaque) {
  ReadAgain(dom, opaque);
}
void OnDiskChange(virConnectPtr /*conn*/, virDomainPtr dom, const char* /*old_source*/, const char* /*new_source*/,
                  const char* /*alias*/, int /*reason*/, void* opaque) {
  ReadAgain(dom, opaque);
}
void OnTrayChange(virConnectPtr /*conn*/, virDomainPtr dom, const char* /*alias*/, int /*reason*/, void* opaque) {
  ReadAgain(dom, opaque);
}
void OnBlockJob(virConnectPtr /*conn*/, virDomainPtr dom, const char* /*disk*/, int /*type*/, int status,
                void* opaque) {
  // Only a finished job can have changed a disk's source (a pivot).
  if (status == VIR_DOMAIN_BLOCK_JOB_COMPLETED) ReadAgain(dom, opaque);
}
void OnClose(virConnectPtr /*conn*/, int /*reason*/, void* opaque) { SharedOf(opaque).Close(); }

struct EventCallback {
  int id;
  virConnectDomainEventGenericCallback callback;
};

const std::array kEventCallbacks{
    EventCallback{VIR_DOMAIN_EVENT_ID_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(OnLifecycle)},
    EventCallback{VIR_DOMAIN_EVENT_ID_DEVICE_ADDED, VIR_DOMAIN_EVENT_CALLBACK(OnDevice)},
    EventCallback{VIR_DOMAIN_EVENT_ID_DEVICE_REMOVED, VIR_DOMAIN_EVENT_CALLBACK(OnDevice)},
    EventCallback{VIR_DOMAIN_EVENT_ID_METADATA_CHANGE, VIR_DOMAIN_EVENT_CALLBACK(OnMetadata)},
    EventCallback{VIR_DOMAIN_EVENT_ID_DISK_CHANGE, VIR_DOMAIN_EVENT_CALLBACK(OnDiskChange)},
    EventCallback{VIR_DOMAIN_EVENT_ID_TRAY_CHANGE, VIR_DOMAIN_EVENT_CALLBACK(OnTrayChange)},
    EventCallback{VIR_DOMAIN_EVENT_ID_BLOCK_JOB_2, VIR_DOMAIN_EVENT_CALLBACK(OnBlockJob)},
};

// The event callbacks and the close callback of one connection, deregistered when the owner goes.
class EventRegistrations {
 public:
  // libvirt frees a callback's opaque data through FreeShared only once the callback is registered: after a
  // failed registration the data is still ours to free.
  EventRegistrations(LibvirtApi& api, virConnectPtr conn, const std::shared_ptr<Shared>& shared)
      : api_(&api), conn_(conn) {
    ids_.reserve(kEventCallbacks.size());
    for (const EventCallback& event : kEventCallbacks) {
      auto opaque = std::make_unique<std::shared_ptr<Shared>>(shared);
      auto id = api.ConnectDomainEventRegisterAny(conn, event.id, event.callback, opaque.get(), FreeShared);
      if (!id.ok()) continue;
      opaque.release();  // NOLINT(bugprone-unused-return-value): libvirt owns it now
      ids_.push_back(*id);
    }
    auto opaque = std::make_unique<std::shared_ptr<Shared>>(shared);
    closing_ = !api.ConnectRegisterCloseCallback(conn, OnClose, opaque.get(), FreeShared).has_value();
    if (closing_) opaque.release();  // NOLINT(bugprone-unused-return-value): libvirt owns it now
  }
  EventRegistrations(const EventRegistrations&) = delete;
  EventRegistrations& operator=(const EventRegistrations&) = delete;
  ~EventRegistrations() {
    for (const int id : ids_) api_->ConnectDomainEventDeregisterAny(conn_, id);
    if (closing_) api_->ConnectUnregisterCloseCallback(conn_, OnClose);
  }

  // Whether every callback is in place.
  [[nodiscard]] bool complete() const noexcept { return closing_ && ids_.size() == kEventCallbacks.size(); }

 private:
  LibvirtApi* api_;
  virConnectPtr conn_;
  std::vector<int> ids_;
  bool closing_ = false;
};

void WakeEventLoop(int /*timer*/, void* /*opaque*/) {}

}  // namespace

void RegisterLibvirtEventLoop(LibvirtApi& api) {
  if (api.EventRegisterDefaultImpl().has_value()) logger::Errorf("Failed to register libvirt's event loop");
}

DescriptionWatcher::DescriptionWatcher(std::string uri, InfoRequest request, std::shared_ptr<LibvirtApi> api,
                                       RefreshTimes times)
    : uri_(std::move(uri)),
      request_(std::move(request)),
      api_(std::move(api)),
      times_(times),
      shared_(std::make_shared<Shared>(api_)) {
  RegisterLibvirtEventLoop(*api_);
  // A disabled timer, armed only to wake the loop when it is to stop.
  if (auto timer = api_->EventAddTimeout(-1, WakeEventLoop, nullptr, nullptr); timer.ok()) wake_timer_ = *timer;
  events_ = std::jthread([this](const std::stop_token& stop) {
    // The loop fails only when no event loop could be registered, which was logged: then there is nothing to run.
    while (!stop.stop_requested() && !api_->EventRunDefaultImpl().has_value()) {
    }
  });
  reader_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

DescriptionWatcher::~DescriptionWatcher() {
  reader_.request_stop();
  shared_->changed.notify_all();
  reader_.join();
  events_.request_stop();
  if (wake_timer_ >= 0) api_->EventUpdateTimeout(wake_timer_, 0);
  events_.join();
  if (wake_timer_ >= 0) api_->EventRemoveTimeout(wake_timer_);
}

namespace {

// Reads one domain's description into the cache; a domain that cannot be read keeps what the cache knew.
void ReadInto(DescriptionCache& cache, LibvirtApi& api, const InfoRequest& request, virDomainPtr dom,
              const std::string& uuid) {
  auto xml = api.DomainGetXMLDesc(dom);
  if (!xml.ok()) {
    logger::Debugf("Description of domain {} not read: {}", uuid, xml.error());
    return;
  }
  auto description = ParseDescription(*xml, request);
  if (!description.ok()) {
    logger::Debugf("Description of domain {} not read: {}", uuid, description.error());
    return;
  }
  cache.Put(uuid, std::move(description).value());
}

// Reads every domain's description and forgets the domains that are gone. False when the domains could
// not be listed.
bool ReadAll(DescriptionCache& cache, LibvirtApi& api, const InfoRequest& request, virConnectPtr conn) {
  auto listed = api.ConnectListAllDomains(conn);
  if (!listed.ok()) {
    logger::Errorf("Failed to list domains for their descriptions: {}", listed.error());
    return false;
  }
  const Domains domains(api, *listed);
  std::set<std::string> present;
  for (virDomainPtr dom : domains.domains()) {
    auto uuid = api.DomainGetUUIDString(dom);
    if (!uuid.ok()) continue;
    ReadInto(cache, api, request, dom, *uuid);
    present.insert(std::move(uuid).value());
  }
  cache.Retain(present);
  return true;
}

// Reads the description of the domain `uuid`; a domain libvirt no longer knows leaves the cache.
void ReadOne(DescriptionCache& cache, LibvirtApi& api, const InfoRequest& request, virConnectPtr conn,
             const std::string& uuid) {
  auto found = api.DomainLookupByUUIDString(conn, uuid.c_str());
  if (!found.ok()) {
    cache.Remove(uuid);
    return;
  }
  const DomainHandle dom(api, *found);
  ReadInto(cache, api, request, dom.get(), uuid);
}

}  // namespace

void DescriptionWatcher::Run(const std::stop_token& stop) {
  auto backoff = times_.first_backoff;
  bool failing = false;
  while (!stop.stop_requested()) {
    {
      const std::lock_guard lock(shared_->mu);
      shared_->closed = false;
      shared_->to_read.clear();
      shared_->undefined.clear();
    }
    auto opened = api_->ConnectOpen(uri_.empty() ? nullptr : uri_.c_str());
    if (opened.ok()) {
      const Connection conn(*api_, *opened);
      const EventRegistrations events(*api_, conn.get(), shared_);
      if (auto host = api_->ConnectGetHostname(conn.get()); host.ok()) {
        const HostnameString owned(*api_, *host);
        cache_.SetHost(owned.get());
      }
      if (!events.complete() && !failing)
        logger::Errorf("Failed to register the domain events of the event connection");
      if (events.complete() && ReadAll(cache_, *api_, request_, conn.get())) {
        if (failing) logger::Infof("Event connection for domain descriptions reopened");
        failing = false;
        backoff = times_.first_backoff;
        Follow(stop, conn.get());
        if (stop.stop_requested()) return;
        logger::Errorf("Event connection for domain descriptions closed; reopening it");
        failing = true;
        continue;
      }
    } else if (!failing) {
      logger::Errorf("Failed to open the event connection for domain descriptions: {}", opened.error());
    }
    failing = true;
    std::unique_lock lock(shared_->mu);
    shared_->changed.wait_for(lock, stop, backoff, [] { return false; });
    backoff = std::min(backoff * 2, times_.max_backoff);
  }
}

void DescriptionWatcher::Follow(const std::stop_token& stop, virConnectPtr conn) {
  auto next_full_read = std::chrono::steady_clock::now() + times_.max_age;
  while (!stop.stop_requested()) {
    std::set<std::string> to_read;
    std::set<std::string> undefined;
    {
      std::unique_lock lock(shared_->mu);
      shared_->changed.wait_until(lock, stop, next_full_read, [&] {
        return shared_->closed || !shared_->to_read.empty() || !shared_->undefined.empty();
      });
      if (shared_->closed) return;
      to_read.swap(shared_->to_read);
      undefined.swap(shared_->undefined);
    }
    for (const std::string& uuid : undefined) cache_.Remove(uuid);
    for (const std::string& uuid : to_read) ReadOne(cache_, *api_, request_, conn, uuid);
    if (std::chrono::steady_clock::now() >= next_full_read) {
      ReadAll(cache_, *api_, request_, conn);
      next_full_read = std::chrono::steady_clock::now() + times_.max_age;
    }
  }
}

}  // namespace corvane::metrics
