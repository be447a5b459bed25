#pragma once
// Follows the domains' guest agents over the kept event connection for the guest reader: which running
// domains have an agent channel and whether an agent listens on it, from their descriptions when the
// connection opens and at every refresh, and from the agents' connect and disconnect events and the
// domains' lifecycle events in between.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/events/event_watcher.hpp"
#include "metrics/guest/guest_reader.hpp"
#include "metrics/guest/guest_request.hpp"
#include "metrics/guest/guest_store.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

// The agent channel of a running domain's live description; none when the domain does not run or has no
// agent channel.
std::optional<AgentState> AgentChannelOf(std::string_view xml);

class GuestFollower final : public EventFollower {
 public:
  GuestFollower(GuestRequest request, std::shared_ptr<LibvirtApi> api, std::shared_ptr<WakeSignal> wake,
                std::shared_ptr<GuestStore> store);

  [[nodiscard]] std::string_view Purpose() const override { return "guest agents"; }
  std::vector<FollowedEventData> Events() override;
  bool Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool reopened) override;
  void Closed() override;
  void Work(LibvirtApi& api, virConnectPtr conn) override;
  void Refresh(LibvirtApi& api, virConnectPtr conn) override;

  // What the event callbacks hand to the watcher's thread.
  struct Pending;

 private:
  std::shared_ptr<LibvirtApi> api_;
  std::shared_ptr<GuestStore> store_;
  std::shared_ptr<Pending> pending_;
  GuestReader reader_;
};

}  // namespace corvane::metrics
