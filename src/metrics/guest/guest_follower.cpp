#include "metrics/guest/guest_follower.hpp"

#include <pugixml.hpp>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

// The name of the QEMU guest agent's port, by which libvirt knows its channel.
constexpr std::string_view kAgentPort = "org.qemu.guest_agent.0";

}  // namespace

std::optional<AgentState> AgentChannelOf(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  const pugi::xml_node domain = doc.child("domain");
  // Only a running domain's description carries its id.
  if (!domain.attribute("id")) return std::nullopt;
  for (const pugi::xml_node channel : domain.child("devices").children("channel")) {
    const pugi::xml_node target = channel.child("target");
    if (std::string_view(target.attribute("type").value()) != "virtio" ||
        target.attribute("name").value() != kAgentPort) {
      continue;
    }
    const std::string_view state = target.attribute("state").value();
    if (state == "connected") return AgentState::kConnected;
    if (state == "disconnected") return AgentState::kDisconnected;
    return AgentState::kUnknown;
  }
  return std::nullopt;
}

// What libvirt's event callbacks hand to the watcher's thread, per domain UUID: the agent's state from
// its connect and disconnect events, the domains whose description to read again, the domains gone.
struct GuestFollower::Pending {
  Pending(std::shared_ptr<LibvirtApi> layer, std::shared_ptr<WakeSignal> signal)
      : api(std::move(layer)), wake(std::move(signal)) {}

  // Shared: a callback's data may outlive the follower until libvirt frees it.
  const std::shared_ptr<LibvirtApi> api;
  const std::shared_ptr<WakeSignal> wake;
  std::mutex mu;
  std::map<std::string, std::pair<std::string, bool>> agents;  // UUID to name and whether connected
  std::set<std::string> to_read;
  std::set<std::string> gone;

  template <typename Change>
  void Queue(Change change) {
    {
      const std::lock_guard lock(mu);
      change();
    }
    wake->Notify();
  }
};

namespace {

using Pending = GuestFollower::Pending;

Pending& PendingOf(void* opaque) { return FollowerState<Pending>(opaque); }

void OnAgentLifecycle(virConnectPtr /*conn*/, virDomainPtr dom, int state, int /*reason*/, void* opaque) {
  Pending& pending = PendingOf(opaque);
  auto uuid = pending.api->DomainGetUUIDString(dom);
  auto vm = pending.api->DomainGetName(dom);
  if (!uuid.ok() || !vm.ok()) return;
  const bool connected = state == VIR_CONNECT_DOMAIN_EVENT_AGENT_LIFECYCLE_STATE_CONNECTED;
  pending.Queue([&] { pending.agents[*uuid] = {std::move(vm).value(), connected}; });
}

// An int, as libvirt's type for lifecycle callbacks has it: libvirt ignores the value.
int OnLifecycle(virConnectPtr /*conn*/, virDomainPtr dom, int event, int /*detail*/, void* opaque) {
  Pending& pending = PendingOf(opaque);
  auto uuid = pending.api->DomainGetUUIDString(dom);
  if (!uuid.ok()) return 0;
  if (event == VIR_DOMAIN_EVENT_STOPPED || event == VIR_DOMAIN_EVENT_UNDEFINED) {
    pending.Queue([&] {
      pending.agents.erase(*uuid);
      pending.to_read.erase(*uuid);
      pending.gone.insert(std::move(uuid).value());
    });
  } else if (event == VIR_DOMAIN_EVENT_STARTED || event == VIR_DOMAIN_EVENT_RESUMED) {
    pending.Queue([&] {
      pending.gone.erase(*uuid);
      pending.to_read.insert(std::move(uuid).value());
    });
  }
  return 0;
}

const std::array kEventCallbacks{
    EventCallback{VIR_DOMAIN_EVENT_ID_AGENT_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(OnAgentLifecycle)},
    EventCallback{VIR_DOMAIN_EVENT_ID_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(OnLifecycle)},
};

// Tells the reader of one domain's agent channel, if it runs and has one; true when it does.
bool SeeDomain(GuestReader& reader, LibvirtApi& api, virDomainPtr dom, const std::string& uuid, bool afresh) {
  auto xml = api.DomainGetXMLDesc(dom);
  if (!xml.ok()) {
    logger::Debugf("Agent channel of domain {} not read: {}", uuid, xml.error());
    return false;
  }
  const auto channel = AgentChannelOf(*xml);
  if (!channel) return false;
  auto vm = api.DomainGetName(dom);
  if (!vm.ok()) return false;
  reader.Seen(uuid, *vm, *channel, afresh);
  return true;
}

// Reads every domain's agent channel; the domains that do not run or have none leave the reader. False
// when the domains could not be listed.
bool SeeAll(GuestReader& reader, LibvirtApi& api, virConnectPtr conn) {
  auto listed = api.ConnectListAllDomains(conn);
  if (!listed.ok()) {
    logger::Errorf("Failed to list domains for their guest agents: {}", listed.error());
    return false;
  }
  const Domains domains(api, *listed);
  std::set<std::string> with_agent;
  for (virDomainPtr dom : domains.domains()) {
    auto uuid = api.DomainGetUUIDString(dom);
    if (uuid.ok() && SeeDomain(reader, api, dom, *uuid, false)) with_agent.insert(std::move(uuid).value());
  }
  reader.Retain(with_agent);
  return true;
}

}  // namespace

GuestFollower::GuestFollower(GuestRequest request, std::shared_ptr<LibvirtApi> api, std::shared_ptr<WakeSignal> wake,
                             std::shared_ptr<GuestStore> store)
    : api_(api),
      store_(store),
      pending_(std::make_shared<Pending>(api, std::move(wake))),
      reader_(std::move(request), std::move(api), std::move(store)) {}

std::vector<FollowedEventData> GuestFollower::Events() { return FollowEvents(kEventCallbacks, pending_); }

bool GuestFollower::Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool /*reopened*/) {
  {
    const std::lock_guard lock(pending_->mu);
    pending_->agents.clear();
    pending_->to_read.clear();
    pending_->gone.clear();
  }
  store_->SetHost(host);
  if (!SeeAll(reader_, api, conn)) return false;
  auto held = api.ConnectRef(conn);
  if (!held.ok()) {
    logger::Errorf("Failed to hold the event connection for the guest agents: {}", held.error());
    return false;
  }
  reader_.SetConnection(std::make_shared<GuestConnection>(api_, *held));
  return true;
}

void GuestFollower::Closed() { reader_.SetConnection(nullptr); }

void GuestFollower::Work(LibvirtApi& api, virConnectPtr conn) {
  std::map<std::string, std::pair<std::string, bool>> agents;
  std::set<std::string> to_read;
  std::set<std::string> gone;
  {
    const std::lock_guard lock(pending_->mu);
    agents.swap(pending_->agents);
    to_read.swap(pending_->to_read);
    gone.swap(pending_->gone);
  }
  for (const std::string& uuid : gone) reader_.Forget(uuid);
  for (const std::string& uuid : to_read) {
    auto found = api.DomainLookupByUUIDString(conn, uuid.c_str());
    if (!found.ok()) {
      reader_.Forget(uuid);
      continue;
    }
    const DomainHandle dom(api, *found);
    if (!SeeDomain(reader_, api, dom.get(), uuid, true)) reader_.Forget(uuid);
  }
  for (const auto& [uuid, agent] : agents) {
    reader_.Seen(uuid, agent.first, agent.second ? AgentState::kConnected : AgentState::kDisconnected, true);
  }
}

void GuestFollower::Refresh(LibvirtApi& api, virConnectPtr conn) { SeeAll(reader_, api, conn); }

}  // namespace corvane::metrics
