#include "metrics/descriptions/description_cache.hpp"

#include <algorithm>
#include <array>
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

// What libvirt's event callbacks hand to the watcher's thread: domains to read again and domains undefined;
// and the layer the callbacks call libvirt through.
struct DescriptionFollower::Pending {
  Pending(std::shared_ptr<LibvirtApi> layer, std::shared_ptr<WakeSignal> signal)
      : api(std::move(layer)), wake(std::move(signal)) {}

  // Shared: a callback's data may outlive the follower until libvirt frees it.
  const std::shared_ptr<LibvirtApi> api;
  const std::shared_ptr<WakeSignal> wake;
  std::mutex mu;
  std::set<std::string> to_read;
  std::set<std::string> undefined;

  void Read(std::string uuid) {
    {
      const std::lock_guard lock(mu);
      undefined.erase(uuid);
      to_read.insert(std::move(uuid));
    }
    wake->Notify();
  }
  void Undefine(std::string uuid) {
    {
      const std::lock_guard lock(mu);
      to_read.erase(uuid);
      undefined.insert(std::move(uuid));
    }
    wake->Notify();
  }
};

namespace {

using Pending = DescriptionFollower::Pending;

Pending& PendingOf(void* opaque) { return FollowerState<Pending>(opaque); }

// The UUID of an event's domain; empty when it cannot be read.
std::string UuidOf(void* opaque, virDomainPtr dom) {
  auto uuid = PendingOf(opaque).api->DomainGetUUIDString(dom);
  return uuid.ok() ? std::move(uuid).value() : std::string();
}

void ReadAgain(virDomainPtr dom, void* opaque) {
  if (std::string uuid = UuidOf(opaque, dom); !uuid.empty()) PendingOf(opaque).Read(std::move(uuid));
}

// An int, as libvirt's type for lifecycle callbacks has it: libvirt ignores the value.
int OnLifecycle(virConnectPtr /*conn*/, virDomainPtr dom, int event, int detail, void* opaque) {
  const bool undefined = event == VIR_DOMAIN_EVENT_UNDEFINED;
  if (!undefined && !LifecycleMayChangeDescription(event, detail)) return 0;
  std::string uuid = UuidOf(opaque, dom);
  if (uuid.empty()) return 0;
  if (undefined) {
    PendingOf(opaque).Undefine(std::move(uuid));
  } else {
    PendingOf(opaque).Read(std::move(uuid));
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

const std::array kEventCallbacks{
    EventCallback{VIR_DOMAIN_EVENT_ID_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(OnLifecycle)},
    EventCallback{VIR_DOMAIN_EVENT_ID_DEVICE_ADDED, VIR_DOMAIN_EVENT_CALLBACK(OnDevice)},
    EventCallback{VIR_DOMAIN_EVENT_ID_DEVICE_REMOVED, VIR_DOMAIN_EVENT_CALLBACK(OnDevice)},
    EventCallback{VIR_DOMAIN_EVENT_ID_METADATA_CHANGE, VIR_DOMAIN_EVENT_CALLBACK(OnMetadata)},
    EventCallback{VIR_DOMAIN_EVENT_ID_DISK_CHANGE, VIR_DOMAIN_EVENT_CALLBACK(OnDiskChange)},
    EventCallback{VIR_DOMAIN_EVENT_ID_TRAY_CHANGE, VIR_DOMAIN_EVENT_CALLBACK(OnTrayChange)},
    EventCallback{VIR_DOMAIN_EVENT_ID_BLOCK_JOB_2, VIR_DOMAIN_EVENT_CALLBACK(OnBlockJob)},
};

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

bool LifecycleMayChangeDescription(int event, int detail) noexcept {
  switch (event) {
    case VIR_DOMAIN_EVENT_DEFINED:  // a new or changed definition
    case VIR_DOMAIN_EVENT_STARTED:  // the live description: interface names, the machine type in full
    case VIR_DOMAIN_EVENT_STOPPED:  // the inactive one again, or a transient domain gone
      return true;
    case VIR_DOMAIN_EVENT_SUSPENDED: return detail == VIR_DOMAIN_EVENT_SUSPENDED_FROM_SNAPSHOT;
    case VIR_DOMAIN_EVENT_RESUMED: return detail == VIR_DOMAIN_EVENT_RESUMED_FROM_SNAPSHOT;
    default: return false;
  }
}

DescriptionFollower::DescriptionFollower(InfoRequest request, std::shared_ptr<LibvirtApi> api,
                                         std::shared_ptr<WakeSignal> wake)
    : request_(std::move(request)), pending_(std::make_shared<Pending>(std::move(api), std::move(wake))) {}

std::vector<FollowedEventData> DescriptionFollower::Events() { return FollowEvents(kEventCallbacks, pending_); }

bool DescriptionFollower::Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool /*reopened*/) {
  {
    const std::lock_guard lock(pending_->mu);
    pending_->to_read.clear();
    pending_->undefined.clear();
  }
  cache_.SetHost(host);
  return ReadAll(cache_, api, request_, conn);
}

void DescriptionFollower::Work(LibvirtApi& api, virConnectPtr conn) {
  std::set<std::string> to_read;
  std::set<std::string> undefined;
  {
    const std::lock_guard lock(pending_->mu);
    to_read.swap(pending_->to_read);
    undefined.swap(pending_->undefined);
  }
  for (const std::string& uuid : undefined) cache_.Remove(uuid);
  for (const std::string& uuid : to_read) ReadOne(cache_, api, request_, conn, uuid);
}

void DescriptionFollower::Refresh(LibvirtApi& api, virConnectPtr conn) { ReadAll(cache_, api, request_, conn); }

}  // namespace corvane::metrics
