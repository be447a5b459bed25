#pragma once
// Domain descriptions kept fresh by libvirt's domain events: a cache from domain UUID to the label values
// of its description, filled and refreshed by a thread of its own over one kept event connection. A scrape
// only asks what is known now, and never waits for libvirt.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_worker.hpp"
#include "metrics/descriptions/description.hpp"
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

// When descriptions are read again and how the event connection is reopened.
struct RefreshTimes {
  std::chrono::milliseconds max_age = std::chrono::minutes(10);  // all are read again: the net for a missed event
  std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(30);
};

// Owns the event connection, libvirt's event loop thread and the thread that reads descriptions into a
// cache. The reading thread reads every domain's description when the connection opens and every
// `max_age`, and a domain's again when an event says it may have changed; an undefined domain leaves the
// cache. A dropped connection is reopened with a back-off, and all descriptions are read again then; until
// then the cache keeps what it knew. Everything stops when the owner goes.
class DescriptionWatcher {
 public:
  // libvirt's event loop and the reading thread.
  static constexpr ThreadKind kThreads{"description watcher", 2, kDefaultThreadStackBytes};

  // Registers libvirt's default event loop (once per process; it must come before any connection is
  // opened) and starts both threads, which connect to `uri`.
  DescriptionWatcher(std::string uri, InfoRequest request, std::shared_ptr<LibvirtApi> api, RefreshTimes times = {});
  DescriptionWatcher(const DescriptionWatcher&) = delete;
  DescriptionWatcher& operator=(const DescriptionWatcher&) = delete;
  ~DescriptionWatcher();

  [[nodiscard]] KnownDescriptions Known() const { return cache_.Known(); }

  // The state the event callbacks share with the reading thread.
  struct Shared;

 private:
  // Opens the event connection, reopening it with a back-off, until stopped.
  void Run(const std::stop_token& stop);
  // Follows the events of an open connection until it closes or the thread is stopped.
  void Follow(const std::stop_token& stop, virConnectPtr conn);

  std::string uri_;
  InfoRequest request_;
  std::shared_ptr<LibvirtApi> api_;
  RefreshTimes times_;
  DescriptionCache cache_;
  std::shared_ptr<Shared> shared_;
  int wake_timer_ = -1;  // libvirt's id of the timer that wakes the event loop to stop it
  std::jthread events_;
  std::jthread reader_;
};

// Registers libvirt's default event loop implementation through `api`, which makes it once per process. Must
// run before the first connection of the process is opened for that connection to deliver events.
void RegisterLibvirtEventLoop(LibvirtApi& api);

}  // namespace corvane::metrics
