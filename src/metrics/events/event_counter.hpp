#pragma once
// Counts the domain events heard on the kept event connection. The callbacks count on libvirt's event loop;
// what needs libvirt (the disk behind an I/O error's device alias, whether a stopped domain still exists)
// is done on the watcher's thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/events/event_counts.hpp"
#include "metrics/events/event_watcher.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

class EventCountFollower final : public EventFollower {
 public:
  // How often at most the events dropped at the bound are logged.
  static constexpr std::chrono::minutes kDropLogInterval{1};

  EventCountFollower(std::shared_ptr<EventCounts> counts, std::shared_ptr<LibvirtApi> api,
                     std::shared_ptr<WakeSignal> wake);

  [[nodiscard]] std::string_view Purpose() const override { return "domain events"; }
  std::vector<FollowedEventData> Events() override;
  bool Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool reopened) override;
  void Closed() override;
  void Work(LibvirtApi& api, virConnectPtr conn) override;
  void Refresh(LibvirtApi& api, virConnectPtr conn) override;

  // What the callbacks share with the watcher's thread.
  struct Pending;

 private:
  void LogDropped();

  std::shared_ptr<Pending> pending_;
  std::chrono::steady_clock::time_point last_drop_log_{};
};

}  // namespace corvane::metrics
