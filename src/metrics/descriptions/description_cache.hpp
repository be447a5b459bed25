#pragma once
// Domain descriptions kept fresh by libvirt's domain events: a cache from domain UUID to the label values
// of its description, filled and refreshed over the kept event connection. A scrape only asks what is known
// now, and never waits for libvirt.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "metrics/descriptions/description.hpp"
#include "metrics/events/event_watcher.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

// What the cache knows of the domains now: the host name of the event connection and one description per
// domain whose description was read.
struct KnownDescriptions {
  std::string host;
  std::vector<std::shared_ptr<const DomainDescription>> domains;
};

// The descriptions read so far. Safe for concurrent use.
class DescriptionCache {
 public:
  void SetHost(std::string host);
  void Put(const std::string& uuid, DomainDescription description);
  void Remove(const std::string& uuid);
  // Keeps only the domains in `uuids`.
  void Retain(const std::set<std::string>& uuids);
  [[nodiscard]] KnownDescriptions Known() const;

 private:
  mutable std::mutex mu_;
  std::string host_;
  std::map<std::string, std::shared_ptr<const DomainDescription>> entries_;
};

// Whether a lifecycle event can have changed what a domain's description says: a definition, a start or a
// stop, and a pause or resume that reverted to a snapshot. Pauses, resumes, shutdowns, crashes and guest
// suspends leave it as it was, and are many under load: reading it again on each would only load libvirtd.
bool LifecycleMayChangeDescription(int event, int detail) noexcept;

// Reads the domains' descriptions into a cache over the kept event connection: every domain's when the
// connection opens and at every refresh, and a domain's again when an event says it may have changed; an
// undefined domain leaves the cache. While the connection is closed the cache keeps what it knew.
class DescriptionFollower final : public EventFollower {
 public:
  DescriptionFollower(InfoRequest request, std::shared_ptr<LibvirtApi> api, std::shared_ptr<WakeSignal> wake);

  [[nodiscard]] KnownDescriptions Known() const { return cache_.Known(); }

  [[nodiscard]] std::string_view Purpose() const override { return "domain descriptions"; }
  std::vector<FollowedEventData> Events() override;
  bool Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool reopened) override;
  void Closed() override {}
  void Work(LibvirtApi& api, virConnectPtr conn) override;
  void Refresh(LibvirtApi& api, virConnectPtr conn) override;

  // What the event callbacks hand to the watcher's thread.
  struct Pending;

 private:
  InfoRequest request_;
  DescriptionCache cache_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace corvane::metrics
