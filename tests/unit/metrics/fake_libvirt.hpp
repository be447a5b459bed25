#pragma once
// A hypervisor made of plain data, for the failures a real daemon cannot be made to produce on demand.
// Typed parameters are real libvirt arrays read by the real library; connection and domain handles are
// addresses of the fake's own objects, which libvirt never sees. It records every call, so a test can
// check that everything handed out was given back, once, with the connection closed last. It keeps the
// event callbacks registered with it, so a test can deliver events, and frees their data as libvirt does.
// Safe for the threads of the code under test and the test's own at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failing_libvirt.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::testing {

inline virTypedParameter ULLongParam(const char* name, std::uint64_t value) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = VIR_TYPED_PARAM_ULLONG;
  param.value.ul = value;
  return param;
}

inline virTypedParameter UIntParam(const char* name, unsigned int value) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = VIR_TYPED_PARAM_UINT;
  param.value.ui = value;
  return param;
}

// The text must outlive the parameter: libvirt's records own theirs, the tests use literals.
inline virTypedParameter StringParam(const char* name, const char* value) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = VIR_TYPED_PARAM_STRING;
  param.value.s = const_cast<char*>(value);  // NOLINT: libvirt's type has no const; nothing writes it
  return param;
}

inline virTypedParameter LLongParam(const char* name, long long value) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = VIR_TYPED_PARAM_LLONG;
  param.value.l = value;
  return param;
}

inline virTypedParameter BooleanParam(const char* name, bool value) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = VIR_TYPED_PARAM_BOOLEAN;
  param.value.b = value ? 1 : 0;
  return param;
}

inline virTypedParameter IntParam(const char* name, int value) {
  virTypedParameter param{};
  std::strncpy(param.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
  param.type = VIR_TYPED_PARAM_INT;
  param.value.i = value;
  return param;
}

// The three CPU figures of a running domain.
inline std::vector<virTypedParameter> CpuParams(std::uint64_t system) {
  return {ULLongParam("state.state", 1), ULLongParam("cpu.time", system + 1000), ULLongParam("cpu.user", 1000),
          ULLongParam("cpu.system", system)};
}

// A running domain's total from virDomainGetCPUStats, in libvirt's order.
inline std::vector<virTypedParameter> CgroupParams(std::uint64_t system) {
  return {ULLongParam("cpu_time", system + 1000), ULLongParam("user_time", 1000), ULLongParam("system_time", system)};
}

// One interface of a guest as its agent names it, with its addresses.
struct FakeInterface {
  std::string name;
  std::string hwaddr;  // empty: libvirt's null
  std::vector<std::pair<std::string, unsigned int>> ipv4;
  std::vector<std::pair<std::string, unsigned int>> ipv6;
};

// The interfaces of one address call, laid out as libvirt lays them out.
struct AgentInterfaces {
  explicit AgentInterfaces(std::vector<FakeInterface> given) : interfaces(std::move(given)) {
    for (const FakeInterface& iface : interfaces) {
      auto& addrs = addresses.emplace_back();
      for (const auto& [addr, prefix] : iface.ipv4) {
        addrs.push_back({VIR_IP_ADDR_TYPE_IPV4, const_cast<char*>(addr.c_str()), prefix});  // NOLINT
      }
      for (const auto& [addr, prefix] : iface.ipv6) {
        addrs.push_back({VIR_IP_ADDR_TYPE_IPV6, const_cast<char*>(addr.c_str()), prefix});  // NOLINT
      }
    }
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      const FakeInterface& iface = interfaces[i];
      entries.push_back({const_cast<char*>(iface.name.c_str()),  // NOLINT: libvirt's type has no const
                         iface.hwaddr.empty() ? nullptr : const_cast<char*>(iface.hwaddr.c_str()),  // NOLINT
                         static_cast<unsigned int>(addresses[i].size()),
                         addresses[i].empty() ? nullptr : addresses[i].data()});
    }
    for (virDomainInterface& entry : entries) pointers.push_back(&entry);
  }
  std::vector<FakeInterface> interfaces;  // first: the entries point into it
  std::vector<std::vector<virDomainIPAddress>> addresses;
  std::vector<virDomainInterface> entries;
  std::vector<virDomainInterfacePtr> pointers;
};

class FakeLibvirt final : public FailingLibvirt {
 public:
  struct Domain {
    std::string name;
    std::vector<virTypedParameter> params;
    bool name_fails = false;
    // What virDomainGetCPUStats gives for the domain's total, and whether it fails instead.
    std::vector<virTypedParameter> cgroup{};
    bool cgroup_fails = false;
    // Its UUID, and the description virDomainGetXMLDesc gives.
    std::string uuid{};
    std::string xml{};
    // What virDomainGetJobStats gives for its current job, and whether the call waits for Release(kJobs)
    // first, as one whose QEMU does not answer does.
    int job_type = VIR_DOMAIN_JOB_NONE;
    std::vector<virTypedParameter> job{};
    bool job_held = false;
    // What its guest agent answers: the parameters of virDomainGetGuestInfo and the interfaces of
    // virDomainInterfaceAddresses; whether each call fails instead, and whether the calls wait for
    // Release(kAgent) first, as those to an agent that does not answer do.
    std::vector<virTypedParameter> guest{};
    bool guest_fails = false;
    std::vector<FakeInterface> interfaces{};
    bool addresses_fails = false;
    bool agent_held = false;
  };

  struct Pool {
    std::string name;
    virStoragePoolInfo info{};
    bool info_fails = false;
  };

  // The event of a close callback's registration.
  static constexpr int kCloseEvent = -1;

  // A callback registered on the connection numbered `connection` (from 1, in the order opened), and what
  // became of it: deregistered by the code, or only freed as libvirt does when the connection closes.
  struct Registration {
    int connection = 0;
    int event_id = kCloseEvent;
    virConnectDomainEventGenericCallback callback = nullptr;
    virConnectCloseFunc close = nullptr;
    void* opaque = nullptr;
    virFreeCallback free_opaque = nullptr;
    bool deregistered = false;
    bool freed = false;
  };

  // What the hypervisor holds and which calls fail. Set before the code under test runs, and change it
  // while that code runs only inside `Edit`.
  std::string hostname = "node1";
  std::deque<Domain> domains;  // a deque: handles point at its elements
  std::deque<Pool> pools;      // the same
  bool list_pools_fails = false;
  bool open_fails = false;
  int failing_opens = 0;  // the first opens fail, this many of them
  bool stats_fails = false;
  bool hostname_fails = false;
  // The registration of this number (from 1, domain events and close callbacks alike) fails; 0: none.
  int refused_registration = 0;
  // The statistics call waits for Release(kStats) first, as one into a daemon that was stopped does.
  bool stats_held = false;
  // The groups mask and flags the statistics call must receive.
  unsigned int expected_stats = 63;
  unsigned int expected_flags = 0;

  // What the code did. Read `calls` directly only once no thread of the code under test runs, else `Calls()`.
  std::vector<std::string> calls;
  std::optional<std::string> opened_uri;  // none: a null URI

  // Changes what the hypervisor holds while the code under test runs. A domain that a handle of the code
  // refers to must stay.
  template <typename Change>
  void Edit(Change change) {
    const std::lock_guard lock(mu_);
    change();
  }

  // The calls that can be held: the statistics call (`stats_held`), the job queries (`Domain::job_held`).
  enum Gate : std::uint8_t { kStats, kJobs, kAgent };

  // Waits until `count` calls are held at `gate`.
  bool WaitUntilHeld(Gate gate, int count) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_[gate] == count; });
  }
  // Lets every call held at `gate`, and every later one, through.
  void Release(Gate gate) {
    {
      const std::lock_guard lock(hold_mu_);
      released_[gate] = true;
    }
    hold_cv_.notify_all();
  }

  [[nodiscard]] std::vector<std::string> Calls() const {
    const std::lock_guard lock(mu_);
    return calls;
  }
  [[nodiscard]] std::vector<Registration> RegistrationsOf(int connection) const {
    const std::lock_guard lock(mu_);
    std::vector<Registration> of;
    std::copy_if(registrations_.begin(), registrations_.end(), std::back_inserter(of),
                 [&](const Registration& reg) { return reg.connection == connection; });
    return of;
  }

  // Deliver an event to the callbacks registered for it, on the calling thread, as libvirt's event loop
  // would. The domain handle is the event's own, with the domain's UUID. No callback is deregistered or
  // freed while they run.
  void FireLifecycle(const std::string& uuid, int event, int detail = 0) {
    DeliverDomainEvent(VIR_DOMAIN_EVENT_ID_LIFECYCLE, uuid,
                       [&](const Registration& reg, virConnectPtr conn, virDomainPtr dom) {
                         As<virConnectDomainEventCallback>(reg.callback)(conn, dom, event, detail, reg.opaque);
                       });
  }
  // VIR_DOMAIN_EVENT_ID_DEVICE_ADDED or VIR_DOMAIN_EVENT_ID_DEVICE_REMOVED.
  void FireDevice(int event_id, const std::string& uuid, const char* alias) {
    DeliverDomainEvent(event_id, uuid, [&](const Registration& reg, virConnectPtr conn, virDomainPtr dom) {
      As<virConnectDomainEventDeviceAddedCallback>(reg.callback)(conn, dom, alias, reg.opaque);
    });
  }
  void FireMetadataChange(const std::string& uuid) {
    DeliverDomainEvent(VIR_DOMAIN_EVENT_ID_METADATA_CHANGE, uuid,
                       [&](const Registration& reg, virConnectPtr conn, virDomainPtr dom) {
                         As<virConnectDomainEventMetadataChangeCallback>(reg.callback)(
                             conn, dom, VIR_DOMAIN_METADATA_ELEMENT, "", reg.opaque);
                       });
  }
  // Any domain event: the callbacks registered for `event_id`, cast to `Callback`, are called with the
  // domain of `uuid` (named as `domains` names it), `args` and their data.
  template <typename Callback, typename... Args>
  void FireEvent(int event_id, const std::string& uuid, Args... args) {
    DeliverDomainEvent(event_id, uuid, [&](const Registration& reg, virConnectPtr conn, virDomainPtr dom) {
      As<Callback>(reg.callback)(conn, dom, args..., reg.opaque);
    });
  }
  void FireClose(int reason) {
    Deliver(kCloseEvent, [&](const Registration& reg, virConnectPtr conn) { reg.close(conn, reason, reg.opaque); });
  }

  Result<virConnectPtr> ConnectOpen(const char* uri) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("open");
    if (uri != nullptr) opened_uri = uri;
    if (open_fails || failed_opens_ < failing_opens) {
      ++failed_opens_;
      return Failure("Failed to connect socket to '/nonexistent': No such file or directory");
    }
    connections_.push_back({1});
    return Handle(static_cast<int>(connections_.size()));
  }

  void ConnectClose(virConnectPtr conn) override {
    const std::lock_guard dispatching(dispatch_mu_);
    const std::lock_guard lock(mu_);
    calls.emplace_back("close");
    const int number = NumberOf(conn);
    if (number == 0 || connections_[Index(number)].refs == 0) {
      ADD_FAILURE() << "a connection closed that is not open";
      return;
    }
    if (--connections_[Index(number)].refs > 0) return;
    for (Registration& reg : registrations_) {
      if (reg.connection == number && !reg.freed) Free(reg);
    }
  }

  Result<virConnectPtr> ConnectRef(virConnectPtr conn) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("ref connection");
    if (const int number = ExpectOpen(conn); number > 0) ++connections_[Index(number)].refs;
    return conn;
  }

  Result<metrics::StatsRecordList> ConnectGetAllDomainStats(virConnectPtr conn, unsigned int stats,
                                                            unsigned int flags) override {
    HoldIf(stats_held, kStats);
    const std::lock_guard lock(mu_);
    calls.emplace_back("stats");
    ExpectOpen(conn);
    EXPECT_EQ(stats, expected_stats);
    EXPECT_EQ(flags, expected_flags);
    if (stats_fails) return Failure("internal error: stats unavailable");
    records_.clear();
    for (Domain& domain : domains) {
      records_.push_back({HandleOf(domain), domain.params.data(), static_cast<int>(domain.params.size())});
    }
    record_list_.clear();
    for (virDomainStatsRecord& record : records_) record_list_.push_back(&record);
    record_list_.push_back(nullptr);
    ++live_record_lists_;
    return metrics::StatsRecordList{record_list_.data(), records_.size()};
  }

  void DomainStatsRecordListFree(virDomainStatsRecordPtr* records) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("free records");
    EXPECT_EQ(records, record_list_.data());
    --live_record_lists_;
  }

  Result<std::optional<std::uint64_t>> TypedParamsGetULLong(virTypedParameterPtr params, int nparams,
                                                            const char* name) override {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(live_record_lists_, 1) << "parameters read outside a live record list";
    return library_.TypedParamsGetULLong(params, nparams, name);
  }

  // Offered by no layer of this fake: the scrape goes on without them.
  Result<metrics::LibvirtVersions> ConnectGetVersions(virConnectPtr /*conn*/) override {
    return Failure("this function is not supported by the connection driver: virConnectGetVersion");
  }

  Result<char*> ConnectGetHostname(virConnectPtr conn) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("hostname");
    ExpectOpen(conn);
    if (hostname_fails) return Failure("cannot get host name");
    ++live_hostnames_;
    return strdup(hostname.c_str());
  }

  void FreeHostname(char* text) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("free hostname");
    --live_hostnames_;
    std::free(text);  // NOLINT(*-no-malloc): strdup above
  }

  Result<std::string> DomainGetName(virDomainPtr dom) override {
    const std::lock_guard lock(mu_);
    EXPECT_TRUE(live_record_lists_ == 1 || live_domain_lists_ > 0 || dom == event_domain_ || domain_refs_[dom] > 0)
        << "domain handle used outside its record list, domain list or event";
    const Domain& domain = DomainOf(dom);
    calls.push_back("name " + domain.name);
    if (domain.name_fails) return Failure("Domain not found: no domain with matching uuid");
    return domain.name;
  }

  Result<std::string> DomainGetUUIDString(virDomainPtr dom) override {
    const std::lock_guard lock(mu_);
    const Domain& domain = DomainOf(dom);
    calls.push_back("uuid " + domain.uuid);
    return domain.uuid;
  }

  Result<int> DomainGetCPUStats(virDomainPtr dom, std::span<virTypedParameter> params) override {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(live_record_lists_, 1) << "domain handle used outside its record list";
    const Domain& domain = DomainOf(dom);
    calls.push_back("cpu stats " + domain.name);
    if (domain.cgroup_fails) return Failure("Requested operation is not valid: domain is not running");
    const std::size_t count = std::min(params.size(), domain.cgroup.size());
    std::copy_n(domain.cgroup.begin(), count, params.begin());
    if (count > 0) ++live_cpu_stats_;
    return static_cast<int>(count);
  }

  void TypedParamsClear(virTypedParameterPtr /*params*/, int nparams) override {
    const std::lock_guard lock(mu_);
    EXPECT_GT(nparams, 0);
    --live_cpu_stats_;
  }

  Result<metrics::DomainList> ConnectListAllDomains(virConnectPtr conn) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("list domains");
    ExpectOpen(conn);
    domain_list_.clear();
    for (Domain& domain : domains) domain_list_.push_back(HandleOf(domain));
    domain_list_.push_back(nullptr);
    ++live_domain_lists_;
    return metrics::DomainList{domain_list_.data(), domains.size()};
  }

  void DomainListFree(virDomainPtr* list) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("free domains");
    EXPECT_EQ(list, domain_list_.data());
    --live_domain_lists_;
  }

  Result<virDomainPtr> DomainLookupByUUIDString(virConnectPtr conn, const char* uuid) override {
    const std::lock_guard lock(mu_);
    calls.push_back(std::string("lookup ") + uuid);
    ExpectOpen(conn);
    const auto found = std::find_if(domains.begin(), domains.end(), [&](const Domain& d) { return d.uuid == uuid; });
    if (found == domains.end()) return Failure("Domain not found: no domain with matching uuid");
    ++domain_refs_[HandleOf(*found)];
    return HandleOf(*found);
  }

  Result<virDomainPtr> DomainRef(virDomainPtr dom) override {
    const std::lock_guard lock(mu_);
    calls.push_back("ref domain " + DomainOf(dom).name);
    EXPECT_TRUE(live_record_lists_ > 0 || domain_refs_[dom] > 0) << "domain handle used outside its record list";
    ++domain_refs_[dom];
    return dom;
  }

  void DomainFree(virDomainPtr dom) override {
    const std::lock_guard lock(mu_);
    calls.push_back("free domain " + DomainOf(dom).name);
    int& refs = domain_refs_[dom];
    if (refs == 0) {
      ADD_FAILURE() << "a domain freed that holds no reference: " << DomainOf(dom).name;
      return;
    }
    --refs;
  }

  Result<std::string> DomainGetXMLDesc(virDomainPtr dom) override {
    const std::lock_guard lock(mu_);
    const Domain& domain = DomainOf(dom);
    calls.push_back("xml " + domain.name);
    EXPECT_TRUE(live_domain_lists_ > 0 || domain_refs_[dom] > 0) << "domain handle used outside its list";
    return domain.xml;
  }

  Result<metrics::JobStatsList> DomainGetJobStats(virDomainPtr dom) override {
    HoldIf(DomainOf(dom).job_held, kJobs);
    const std::lock_guard lock(mu_);
    const Domain& domain = DomainOf(dom);
    calls.push_back("job stats " + domain.name);
    EXPECT_GT(domain_refs_[dom], 0) << "job statistics of a domain the query holds no reference to";
    if (domain.job.empty()) return metrics::JobStatsList{domain.job_type, nullptr, 0};
    std::vector<virTypedParameter> copy = domain.job;
    virTypedParameterPtr params = copy.data();
    live_job_params_.emplace(params, std::move(copy));
    return metrics::JobStatsList{domain.job_type, params, static_cast<int>(domain.job.size())};
  }

  void TypedParamsFree(virTypedParameterPtr params, int /*nparams*/) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("free params");
    EXPECT_EQ(live_job_params_.erase(params), 1U) << "parameters freed that were not handed out";
  }

  // Counts the agent calls in flight at once, for the tests of their bound.
  Result<metrics::TypedParamList> DomainGetGuestInfo(virDomainPtr dom, unsigned int types) override {
    const AgentCall call(*this);
    HoldIf(DomainOf(dom).agent_held, kAgent);
    const std::lock_guard lock(mu_);
    const Domain& domain = DomainOf(dom);
    calls.push_back("guest info " + domain.name + " " + std::to_string(types));
    EXPECT_GT(domain_refs_[dom], 0) << "guest info of a domain the reader holds no reference to";
    if (domain.guest_fails) return Failure("Guest agent is not responding: QEMU guest agent is not connected");
    std::vector<virTypedParameter> copy = domain.guest;
    virTypedParameterPtr params = copy.data();
    const int count = static_cast<int>(copy.size());
    if (params != nullptr) live_job_params_.emplace(params, std::move(copy));
    return metrics::TypedParamList{params, count};
  }

  Result<metrics::InterfaceList> DomainInterfaceAddresses(virDomainPtr dom, unsigned int source) override {
    const AgentCall call(*this);
    HoldIf(DomainOf(dom).agent_held, kAgent);
    const std::lock_guard lock(mu_);
    const Domain& domain = DomainOf(dom);
    calls.push_back("addresses " + domain.name);
    EXPECT_EQ(source, static_cast<unsigned int>(VIR_DOMAIN_INTERFACE_ADDRESSES_SRC_AGENT));
    EXPECT_GT(domain_refs_[dom], 0) << "addresses of a domain the reader holds no reference to";
    if (domain.addresses_fails) return Failure("Guest agent is not responding: QEMU guest agent is not connected");
    if (domain.interfaces.empty()) return metrics::InterfaceList{};  // libvirt hands out no list for none
    auto list = std::make_unique<AgentInterfaces>(domain.interfaces);
    metrics::InterfaceList handed{list->pointers.data(), list->pointers.size()};
    live_interfaces_.emplace(handed.interfaces, std::move(list));
    return handed;
  }

  void DomainInterfaceListFree(metrics::InterfaceList list) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("free interfaces");
    EXPECT_EQ(live_interfaces_.erase(list.interfaces), 1U) << "interfaces freed that were not handed out";
  }

  // The most agent calls that were in flight at once.
  [[nodiscard]] int MostAgentCalls() const {
    const std::lock_guard lock(mu_);
    return most_agent_calls_;
  }

  Result<metrics::StoragePoolList> ConnectListAllStoragePools(virConnectPtr conn) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("pools");
    ExpectOpen(conn);
    if (list_pools_fails) return Failure("internal error: storage driver unavailable");
    pool_list_.clear();
    for (Pool& pool : pools) pool_list_.push_back(reinterpret_cast<virStoragePoolPtr>(&pool));
    pool_list_.push_back(nullptr);
    ++live_pool_lists_;
    return metrics::StoragePoolList{pool_list_.data(), pools.size()};
  }

  void StoragePoolListFree(virStoragePoolPtr* list) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("free pools");
    EXPECT_EQ(list, pool_list_.data());
    --live_pool_lists_;
  }

  Result<std::string> StoragePoolGetName(virStoragePoolPtr pool) override {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(live_pool_lists_, 1) << "pool handle used outside its list";
    return reinterpret_cast<Pool*>(pool)->name;
  }

  Result<virStoragePoolInfo> StoragePoolGetInfo(virStoragePoolPtr handle) override {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(live_pool_lists_, 1) << "pool handle used outside its list";
    const Pool& pool = *reinterpret_cast<Pool*>(handle);
    calls.push_back("pool info " + pool.name);
    if (pool.info_fails) return Failure("Storage pool not found: no storage pool with matching uuid");
    return pool.info;
  }

  Result<int> ConnectDomainEventRegisterAny(virConnectPtr conn, int event_id,
                                            virConnectDomainEventGenericCallback callback, void* opaque,
                                            virFreeCallback free_opaque) override {
    const std::lock_guard lock(mu_);
    calls.push_back("register event " + std::to_string(event_id));
    const int number = ExpectOpen(conn);
    if (++registration_calls_ == refused_registration) return Failure("internal error: event callback refused");
    registrations_.push_back({number, event_id, callback, nullptr, opaque, free_opaque});
    return static_cast<int>(registrations_.size() - 1);
  }

  void ConnectDomainEventDeregisterAny(virConnectPtr conn, int callback_id) override {
    const std::lock_guard dispatching(dispatch_mu_);
    const std::lock_guard lock(mu_);
    calls.emplace_back("deregister event");
    const auto index = static_cast<std::size_t>(callback_id);
    if (callback_id < 0 || index >= registrations_.size() || registrations_[index].event_id == kCloseEvent ||
        Handle(registrations_[index].connection) != conn || registrations_[index].freed) {
      ADD_FAILURE() << "deregistering a callback that is not registered: " << callback_id;
      return;
    }
    Deregister(registrations_[index]);
  }

  MaybeError ConnectRegisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback, void* opaque,
                                          virFreeCallback free_opaque) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("register close");
    const int number = ExpectOpen(conn);
    if (++registration_calls_ == refused_registration) return Failure("internal error: close callback refused");
    if (LiveClose(number) != nullptr)
      return Failure("Requested operation is not valid: A close callback is already registered");
    registrations_.push_back({number, kCloseEvent, nullptr, callback, opaque, free_opaque});
    return std::nullopt;
  }

  void ConnectUnregisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback) override {
    const std::lock_guard dispatching(dispatch_mu_);
    const std::lock_guard lock(mu_);
    calls.emplace_back("unregister close");
    Registration* reg = LiveClose(NumberOf(conn));
    if (reg == nullptr || reg->close != callback) {
      ADD_FAILURE() << "unregistering a close callback that is not registered";
      return;
    }
    Deregister(*reg);
  }

  // The fake delivers its events itself (Fire...): the loop is only registered.
  void EventRegisterImpl(const metrics::EventImpl& /*impl*/) override {
    const std::lock_guard lock(mu_);
    calls.emplace_back("register event loop");
  }

  // Whether everything handed out was given back.
  [[nodiscard]] bool Idle() const {
    const std::lock_guard lock(mu_);
    return Leftovers().empty();
  }

  // Everything handed out was given back, once, and a connection that was opened was closed last.
  void ExpectAllReleased() const {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (calls.size() > 1) {
      EXPECT_EQ(calls.back(), "close");
    }
  }

  // The text every failing call of this fake carries.
  static std::string ErrorText(const char* message) { return metrics::FormatLibvirtError(1, 10, message).message(); }

 private:
  // Waits, outside the fake's state lock, until `gate` is released when `held`.
  void HoldIf(bool held, Gate gate) {
    if (!held) return;
    std::unique_lock lock(hold_mu_);
    ++held_[gate];
    hold_cv_.notify_all();
    hold_cv_.wait(lock, [&] { return released_[gate]; });
    --held_[gate];
  }

  struct Connection {
    int refs = 0;
  };
  // Counts one agent call in flight while it lives.
  class AgentCall {
   public:
    explicit AgentCall(FakeLibvirt& fake) : fake_(fake) {
      const std::lock_guard lock(fake_.mu_);
      fake_.most_agent_calls_ = std::max(fake_.most_agent_calls_, ++fake_.agent_calls_);
    }
    AgentCall(const AgentCall&) = delete;
    AgentCall& operator=(const AgentCall&) = delete;
    ~AgentCall() {
      const std::lock_guard lock(fake_.mu_);
      --fake_.agent_calls_;
    }

   private:
    FakeLibvirt& fake_;
  };

  static Error Failure(const char* message) { return Error(ErrorText(message)); }

  // libvirt hands every domain event's callback over in the generic type; through void (*)() back to its own.
  template <typename Callback>
  static Callback As(virConnectDomainEventGenericCallback callback) {
    return reinterpret_cast<Callback>(reinterpret_cast<void (*)()>(callback));
  }

  static virDomainPtr HandleOf(Domain& domain) { return reinterpret_cast<virDomainPtr>(&domain); }
  static Domain& DomainOf(virDomainPtr dom) { return *reinterpret_cast<Domain*>(dom); }
  static std::size_t Index(int number) { return static_cast<std::size_t>(number - 1); }

  virConnectPtr Handle(int number) { return reinterpret_cast<virConnectPtr>(&connections_[Index(number)]); }
  // The connection's number, 0 for a handle that is none of the fake's.
  int NumberOf(virConnectPtr conn) {
    for (int number = 1; number <= static_cast<int>(connections_.size()); ++number) {
      if (Handle(number) == conn) return number;
    }
    return 0;
  }
  int ExpectOpen(virConnectPtr conn) {
    const int number = NumberOf(conn);
    EXPECT_TRUE(number > 0 && connections_[Index(number)].refs > 0) << "a call on a connection that is not open";
    return number;
  }

  Registration* LiveClose(int connection) {
    for (Registration& reg : registrations_) {
      if (reg.connection == connection && reg.event_id == kCloseEvent && !reg.freed) return &reg;
    }
    return nullptr;
  }
  static void Free(Registration& reg) {
    reg.freed = true;
    if (reg.free_opaque != nullptr) reg.free_opaque(reg.opaque);
  }
  static void Deregister(Registration& reg) {
    reg.deregistered = true;
    Free(reg);
  }

  // Calls `call` with each live registration for the event and its connection's handle.
  template <typename Call>
  void Deliver(int event_id, const Call& call) {
    const std::lock_guard dispatching(dispatch_mu_);
    std::vector<std::pair<Registration, virConnectPtr>> live;
    {
      const std::lock_guard lock(mu_);
      for (const Registration& reg : registrations_) {
        if (reg.event_id == event_id && !reg.freed) live.emplace_back(reg, Handle(reg.connection));
      }
    }
    for (const auto& [reg, conn] : live) call(reg, conn);
  }
  template <typename Call>
  void DeliverDomainEvent(int event_id, const std::string& uuid, const Call& call) {
    Domain domain;
    domain.uuid = uuid;
    {
      const std::lock_guard lock(mu_);
      const auto listed = std::find_if(domains.begin(), domains.end(), [&](const Domain& d) { return d.uuid == uuid; });
      // A domain no longer listed keeps the name of its earlier events, as libvirt's event still names it.
      if (listed != domains.end()) event_names_[uuid] = listed->name;
      domain.name = event_names_[uuid];
      event_domain_ = HandleOf(domain);
    }
    Deliver(event_id, [&](const Registration& reg, virConnectPtr conn) { call(reg, conn, HandleOf(domain)); });
    const std::lock_guard lock(mu_);
    event_domain_ = nullptr;
  }

  // What is still out, in words. Called with the mutex held.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    const auto count = [&](int live, const char* what) {
      if (live != 0) left.push_back(std::to_string(live) + " " + what);
    };
    count(live_cpu_stats_, "CPU statistics");
    count(live_record_lists_, "record lists");
    count(live_hostnames_, "host names");
    count(live_pool_lists_, "pool lists");
    count(live_domain_lists_, "domain lists");
    count(static_cast<int>(live_job_params_.size()), "typed parameter lists");
    count(static_cast<int>(live_interfaces_.size()), "interface lists");
    for (std::size_t i = 0; i < connections_.size(); ++i) count(connections_[i].refs, "references to a connection");
    for (const auto& [dom, refs] : domain_refs_) count(refs, "references to a domain");
    for (const Registration& reg : registrations_) {
      if (!reg.deregistered) left.push_back("callback of event " + std::to_string(reg.event_id));
    }
    return left;
  }

  metrics::NativeLibvirtApi library_;
  mutable std::mutex mu_;
  // Held while callbacks run, so that none is deregistered or freed under them; always taken before `mu_`.
  std::mutex dispatch_mu_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  std::array<int, 3> held_{};
  std::array<bool, 3> released_{};
  std::deque<Connection> connections_;  // a deque: handles point at its elements
  int failed_opens_ = 0;
  int registration_calls_ = 0;
  int live_record_lists_ = 0;
  int live_hostnames_ = 0;
  int live_cpu_stats_ = 0;
  int live_pool_lists_ = 0;
  int live_domain_lists_ = 0;
  std::map<virDomainPtr, int> domain_refs_;
  virDomainPtr event_domain_ = nullptr;             // the domain of the event being delivered
  std::map<std::string, std::string> event_names_;  // by UUID, the name of each domain events were delivered for
  std::map<virTypedParameterPtr, std::vector<virTypedParameter>> live_job_params_;
  std::map<virDomainInterfacePtr*, std::unique_ptr<AgentInterfaces>> live_interfaces_;
  int agent_calls_ = 0;
  int most_agent_calls_ = 0;
  std::vector<Registration> registrations_;
  std::vector<virStoragePoolPtr> pool_list_;
  std::vector<virDomainPtr> domain_list_;
  std::vector<virDomainStatsRecord> records_;
  std::vector<virDomainStatsRecordPtr> record_list_;
};

}  // namespace corvane::testing
