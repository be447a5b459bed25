#pragma once
// A thin seam over the libvirt C calls that the scrapes and the event watcher make, and owners that
// release what those calls hand out. The seam exists so that tests can reach the failures a real daemon
// cannot be made to produce on demand; `NativeLibvirtApi` is the one production implementation and calls
// libvirt directly.

#include <libvirt/libvirt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace corvane::metrics {

// The statistics records of one `virConnectGetAllDomainStats` call: `count` records, followed by a null.
struct StatsRecordList {
  virDomainStatsRecordPtr* records = nullptr;
  std::size_t count = 0;
};

// The pools of one `virConnectListAllStoragePools` call: `count` pools, followed by a null.
struct StoragePoolList {
  virStoragePoolPtr* pools = nullptr;
  std::size_t count = 0;
};

// The domains of one `virConnectListAllDomains` call: `count` handles.
struct DomainList {
  virDomainPtr* domains = nullptr;
  std::size_t count = 0;
};

// The statistics of a domain's current job from one `virDomainGetJobStats` call: its virDomainJobType and
// `count` typed parameters.
struct JobStatsList {
  int type = VIR_DOMAIN_JOB_NONE;
  virTypedParameterPtr params = nullptr;
  int count = 0;
};

// The typed parameters of one call that hands them out, such as `virDomainGetGuestInfo`: `count` of them.
struct TypedParamList {
  virTypedParameterPtr params = nullptr;
  int count = 0;
};

// The interfaces of one `virDomainInterfaceAddresses` call: `count` of them.
struct InterfaceList {
  virDomainInterfacePtr* interfaces = nullptr;
  std::size_t count = 0;
};

// The versions of libvirt's three parts, each as libvirt gives it: major * 1,000,000 + minor * 1,000 +
// release.
struct LibvirtVersions {
  unsigned long library = 0;     // virGetVersion: the library in this process
  unsigned long daemon = 0;      // virConnectGetLibVersion: the library of the daemon at the other end
  unsigned long hypervisor = 0;  // virConnectGetVersion: the hypervisor the connection drives

  friend bool operator==(const LibvirtVersions&, const LibvirtVersions&) = default;
};

// An event loop implementation: the functions that virEventRegisterImpl takes.
struct EventImpl {
  virEventAddHandleFunc add_handle;
  virEventUpdateHandleFunc update_handle;
  virEventRemoveHandleFunc remove_handle;
  virEventAddTimeoutFunc add_timeout;
  virEventUpdateTimeoutFunc update_timeout;
  virEventRemoveTimeoutFunc remove_timeout;
};

// The libvirt calls of the exporter, one function each. A failing call returns its error with the text
// "virError(Code=%d, Domain=%d, Message='%s')", copied from the calling thread's last libvirt error right
// after the call, before any other libvirt call can overwrite it. Implementations must be usable from
// several threads at once.
class LibvirtApi {
 public:
  virtual ~LibvirtApi() = default;

  // virConnectOpen: a read-write connection; a null `uri` opens libvirt's default connection.
  virtual Result<virConnectPtr> ConnectOpen(const char* uri) = 0;
  // virConnectClose. The outcome is of no use to a caller that is done with the connection.
  virtual void ConnectClose(virConnectPtr conn) = 0;

  // virConnectGetAllDomainStats with the given groups mask and flags.
  virtual Result<StatsRecordList> ConnectGetAllDomainStats(virConnectPtr conn, unsigned int stats,
                                                           unsigned int flags) = 0;
  // virDomainStatsRecordListFree: the records and the domain handles they hold.
  virtual void DomainStatsRecordListFree(virDomainStatsRecordPtr* records) = 0;

  // virTypedParamsGetULLong: the value, none when no parameter has that name, an error when it has
  // another type.
  virtual Result<std::optional<std::uint64_t>> TypedParamsGetULLong(virTypedParameterPtr params, int nparams,
                                                                    const char* name) = 0;

  // virConnectGetHostname: a string that the caller releases with `FreeHostname`.
  virtual Result<char*> ConnectGetHostname(virConnectPtr conn) = 0;
  virtual void FreeHostname(char* hostname) = 0;

  // virDomainGetName, copied: the text libvirt returns belongs to the domain handle.
  virtual Result<std::string> DomainGetName(virDomainPtr dom) = 0;

  // virGetVersion, virConnectGetLibVersion and virConnectGetVersion together.
  virtual Result<LibvirtVersions> ConnectGetVersions(virConnectPtr conn) = 0;
  // virDomainGetCPUStats for the domain as a whole (start_cpu -1, ncpus 1, no flags) into `params`: the
  // number of parameters filled in, which the caller gives back with `TypedParamsClear`.
  virtual Result<int> DomainGetCPUStats(virDomainPtr dom, std::span<virTypedParameter> params) = 0;
  // virTypedParamsClear: releases what the first `nparams` parameters hold (a text parameter's string).
  virtual void TypedParamsClear(virTypedParameterPtr params, int nparams) = 0;

  // The calls that read domain descriptions; only the event watcher's followers make them.
  // virConnectListAllDomains with no flags: a list that the caller gives back with `DomainListFree`.
  virtual Result<DomainList> ConnectListAllDomains(virConnectPtr conn) = 0;
  // virDomainFree of every domain of the list, then the list itself.
  virtual void DomainListFree(virDomainPtr* domains) = 0;
  // virDomainLookupByUUIDString: a handle the caller gives back with `DomainFree`.
  virtual Result<virDomainPtr> DomainLookupByUUIDString(virConnectPtr conn, const char* uuid) = 0;
  virtual void DomainFree(virDomainPtr dom) = 0;
  // virDomainGetUUIDString.
  virtual Result<std::string> DomainGetUUIDString(virDomainPtr dom) = 0;
  // virDomainGetXMLDesc with flags 0: never the secure form, so no secret reaches this process.
  virtual Result<std::string> DomainGetXMLDesc(virDomainPtr dom) = 0;

  // The calls of the event watcher's connection and of the event loop that serves it.
  // virEventRegisterImpl, made once per process however often it is called: libvirt keeps the first
  // implementation it is given. It must come before the first connection that is to deliver events is opened.
  virtual void EventRegisterImpl(const EventImpl& impl) = 0;
  // virConnectDomainEventRegisterAny for the events of every domain: the callback's id, which the caller
  // gives back with `ConnectDomainEventDeregisterAny`. Only a registration that succeeds takes `opaque`:
  // libvirt calls `free_opaque` on it once the callback can no longer run. After a failure it is the caller's.
  virtual Result<int> ConnectDomainEventRegisterAny(virConnectPtr conn, int event_id,
                                                    virConnectDomainEventGenericCallback callback, void* opaque,
                                                    virFreeCallback free_opaque) = 0;
  // virConnectDomainEventDeregisterAny. The outcome is of no use to a caller that is done with the callback.
  virtual void ConnectDomainEventDeregisterAny(virConnectPtr conn, int callback_id) = 0;
  // virConnectRegisterCloseCallback: `callback` runs when the connection closes on its own; `opaque` goes as
  // with `ConnectDomainEventRegisterAny`. The caller gives it back with `ConnectUnregisterCloseCallback`.
  virtual MaybeError ConnectRegisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback, void* opaque,
                                                  virFreeCallback free_opaque) = 0;
  // virConnectUnregisterCloseCallback. The outcome is of no use, as with deregistering a domain event.
  virtual void ConnectUnregisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback) = 0;

  // virConnectListAllStoragePools (no flags): every pool of the connection, as a list that the caller gives
  // back with `StoragePoolListFree`.
  virtual Result<StoragePoolList> ConnectListAllStoragePools(virConnectPtr conn) = 0;
  // virStoragePoolFree of every pool of the list, then the list itself.
  virtual void StoragePoolListFree(virStoragePoolPtr* pools) = 0;
  // virStoragePoolGetName, copied: the text libvirt returns belongs to the pool handle.
  virtual Result<std::string> StoragePoolGetName(virStoragePoolPtr pool) = 0;
  // virStoragePoolGetInfo: the pool's state, capacity, allocation and available bytes.
  virtual Result<virStoragePoolInfo> StoragePoolGetInfo(virStoragePoolPtr pool) = 0;

  // The calls of the job queries, which may outlive the scrape that started them.
  // virConnectRef: one more reference to `conn`, given back with `ConnectClose`.
  virtual Result<virConnectPtr> ConnectRef(virConnectPtr conn) = 0;
  // virDomainRef: one more reference to `dom`, given back with `DomainFree`.
  virtual Result<virDomainPtr> DomainRef(virDomainPtr dom) = 0;
  // virDomainGetJobStats with flags 0: the current job's statistics, whose parameters the caller gives back
  // with `TypedParamsFree`.
  virtual Result<JobStatsList> DomainGetJobStats(virDomainPtr dom) = 0;
  // virTypedParamsFree: the parameters and what they hold.
  virtual void TypedParamsFree(virTypedParameterPtr params, int nparams) = 0;

  // The calls of the guest reader, which ask a domain's guest agent: each waits for the agent until
  // libvirt's agent timeout.
  // virDomainGetGuestInfo with the virDomainGuestInfoTypes of `types` and no flags: parameters the caller
  // gives back with `TypedParamsFree`.
  virtual Result<TypedParamList> DomainGetGuestInfo(virDomainPtr dom, unsigned int types) = 0;
  // virDomainInterfaceAddresses from `source` (a virDomainInterfaceAddressesSource), no flags: a list the
  // caller gives back with `DomainInterfaceListFree`.
  virtual Result<InterfaceList> DomainInterfaceAddresses(virDomainPtr dom, unsigned int source) = 0;
  // virDomainInterfaceFree of every interface of the list, then the list itself.
  virtual void DomainInterfaceListFree(InterfaceList list) = 0;
};

// Owns one object that `api` handed out and gives it back through `Release` when the owner goes.
template <typename Handle, void (LibvirtApi::*Release)(Handle)>
class LibvirtOwned {
 public:
  LibvirtOwned(LibvirtApi& api, Handle handle) noexcept : api_(&api), handle_(handle) {}
  LibvirtOwned(LibvirtOwned&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  LibvirtOwned(const LibvirtOwned&) = delete;
  LibvirtOwned& operator=(const LibvirtOwned&) = delete;
  LibvirtOwned& operator=(LibvirtOwned&&) = delete;
  ~LibvirtOwned() {
    if (handle_ != nullptr) (api_->*Release)(handle_);
  }

  [[nodiscard]] Handle get() const noexcept { return handle_; }

 private:
  LibvirtApi* api_;
  Handle handle_;
};

// An open connection, closed when the owner goes. Declare it before everything obtained through it, so
// that it is closed last.
using Connection = LibvirtOwned<virConnectPtr, &LibvirtApi::ConnectClose>;

// The host-name string of `virConnectGetHostname`.
using HostnameString = LibvirtOwned<char*, &LibvirtApi::FreeHostname>;

// A domain handle of a lookup or listing.
using DomainHandle = LibvirtOwned<virDomainPtr, &LibvirtApi::DomainFree>;

// The records of one statistics call with their domain handles, freed together when the owner goes.
class StatsRecords {
 public:
  StatsRecords(LibvirtApi& api, StatsRecordList list) noexcept
      : list_(api, list.records), count_(list.records == nullptr ? 0 : list.count) {}

  [[nodiscard]] std::span<const virDomainStatsRecordPtr> records() const noexcept { return {list_.get(), count_}; }

 private:
  LibvirtOwned<virDomainStatsRecordPtr*, &LibvirtApi::DomainStatsRecordListFree> list_;
  std::size_t count_;
};

// The domains of one listing with their handles, freed together when the owner goes.
class Domains {
 public:
  Domains(LibvirtApi& api, DomainList list) noexcept
      : list_(api, list.domains), count_(list.domains == nullptr ? 0 : list.count) {}

  [[nodiscard]] std::span<const virDomainPtr> domains() const noexcept { return {list_.get(), count_}; }

 private:
  LibvirtOwned<virDomainPtr*, &LibvirtApi::DomainListFree> list_;
  std::size_t count_;
};

// The pools of one listing with their handles, freed together when the owner goes.
class StoragePools {
 public:
  StoragePools(LibvirtApi& api, StoragePoolList list) noexcept
      : list_(api, list.pools), count_(list.pools == nullptr ? 0 : list.count) {}

  [[nodiscard]] std::span<const virStoragePoolPtr> pools() const noexcept { return {list_.get(), count_}; }

 private:
  LibvirtOwned<virStoragePoolPtr*, &LibvirtApi::StoragePoolListFree> list_;
  std::size_t count_;
};

// The parameters of one job-statistics call, freed when the owner goes.
class JobParams {
 public:
  JobParams(LibvirtApi& api, JobStatsList list) noexcept : api_(&api), list_(list) {}
  JobParams(const JobParams&) = delete;
  JobParams& operator=(const JobParams&) = delete;
  ~JobParams() {
    if (list_.params != nullptr) api_->TypedParamsFree(list_.params, list_.count);
  }

  [[nodiscard]] int type() const noexcept { return list_.type; }
  [[nodiscard]] std::span<const virTypedParameter> params() const noexcept {
    return {list_.params, list_.params == nullptr ? 0 : static_cast<std::size_t>(std::max(list_.count, 0))};
  }

 private:
  LibvirtApi* api_;
  JobStatsList list_;
};

// The typed parameters of one call that hands them out, freed when the owner goes.
class TypedParams {
 public:
  TypedParams(LibvirtApi& api, TypedParamList list) noexcept : api_(&api), list_(list) {}
  TypedParams(const TypedParams&) = delete;
  TypedParams& operator=(const TypedParams&) = delete;
  ~TypedParams() {
    if (list_.params != nullptr) api_->TypedParamsFree(list_.params, list_.count);
  }

  [[nodiscard]] std::span<const virTypedParameter> params() const noexcept {
    return {list_.params, list_.params == nullptr ? 0 : static_cast<std::size_t>(std::max(list_.count, 0))};
  }

 private:
  LibvirtApi* api_;
  TypedParamList list_;
};

// The interfaces of one address query, freed together when the owner goes.
class DomainInterfaces {
 public:
  DomainInterfaces(LibvirtApi& api, InterfaceList list) noexcept : api_(&api), list_(list) {}
  DomainInterfaces(const DomainInterfaces&) = delete;
  DomainInterfaces& operator=(const DomainInterfaces&) = delete;
  ~DomainInterfaces() {
    if (list_.interfaces != nullptr) api_->DomainInterfaceListFree(list_);
  }

  [[nodiscard]] std::span<const virDomainInterfacePtr> interfaces() const noexcept {
    return {list_.interfaces, list_.interfaces == nullptr ? 0 : list_.count};
  }

 private:
  LibvirtApi* api_;
  InterfaceList list_;
};

// Room for the typed parameters of one call, which `api` fills; what they hold is given back when the
// owner goes.
class TypedParamsBuffer {
 public:
  TypedParamsBuffer(LibvirtApi& api, std::size_t capacity) : api_(&api), params_(capacity) {}
  TypedParamsBuffer(const TypedParamsBuffer&) = delete;
  TypedParamsBuffer& operator=(const TypedParamsBuffer&) = delete;
  ~TypedParamsBuffer() {
    if (filled_ > 0) api_->TypedParamsClear(params_.data(), filled_);
  }

  // The room a call fills.
  [[nodiscard]] std::span<virTypedParameter> room() noexcept { return params_; }
  // Records how many parameters the call filled in.
  void SetFilled(int count) noexcept { filled_ = count; }

  [[nodiscard]] virTypedParameterPtr data() noexcept { return params_.data(); }
  [[nodiscard]] int filled() const noexcept { return filled_; }

 private:
  LibvirtApi* api_;
  std::vector<virTypedParameter> params_;
  int filled_ = 0;
};

// The production implementation: each function is the libvirt call of the same name. Not final: a
// benchmark's layer answers the calls of its scrapes itself and leaves the rest to libvirt.
class NativeLibvirtApi : public LibvirtApi {
 public:
  // Initialises the library, which only the connection calls would do on their own.
  NativeLibvirtApi() noexcept;

  Result<virConnectPtr> ConnectOpen(const char* uri) override;
  void ConnectClose(virConnectPtr conn) override;
  Result<StatsRecordList> ConnectGetAllDomainStats(virConnectPtr conn, unsigned int stats, unsigned int flags) override;
  void DomainStatsRecordListFree(virDomainStatsRecordPtr* records) override;
  Result<std::optional<std::uint64_t>> TypedParamsGetULLong(virTypedParameterPtr params, int nparams,
                                                            const char* name) override;
  Result<char*> ConnectGetHostname(virConnectPtr conn) override;
  void FreeHostname(char* hostname) override;
  Result<std::string> DomainGetName(virDomainPtr dom) override;
  Result<LibvirtVersions> ConnectGetVersions(virConnectPtr conn) override;
  Result<int> DomainGetCPUStats(virDomainPtr dom, std::span<virTypedParameter> params) override;
  void TypedParamsClear(virTypedParameterPtr params, int nparams) override;
  Result<DomainList> ConnectListAllDomains(virConnectPtr conn) override;
  void DomainListFree(virDomainPtr* domains) override;
  Result<virDomainPtr> DomainLookupByUUIDString(virConnectPtr conn, const char* uuid) override;
  void DomainFree(virDomainPtr dom) override;
  Result<std::string> DomainGetUUIDString(virDomainPtr dom) override;
  Result<std::string> DomainGetXMLDesc(virDomainPtr dom) override;
  void EventRegisterImpl(const EventImpl& impl) override;
  Result<int> ConnectDomainEventRegisterAny(virConnectPtr conn, int event_id,
                                            virConnectDomainEventGenericCallback callback, void* opaque,
                                            virFreeCallback free_opaque) override;
  void ConnectDomainEventDeregisterAny(virConnectPtr conn, int callback_id) override;
  MaybeError ConnectRegisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback, void* opaque,
                                          virFreeCallback free_opaque) override;
  void ConnectUnregisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback) override;
  Result<StoragePoolList> ConnectListAllStoragePools(virConnectPtr conn) override;
  void StoragePoolListFree(virStoragePoolPtr* pools) override;
  Result<std::string> StoragePoolGetName(virStoragePoolPtr pool) override;
  Result<virStoragePoolInfo> StoragePoolGetInfo(virStoragePoolPtr pool) override;
  Result<virConnectPtr> ConnectRef(virConnectPtr conn) override;
  Result<virDomainPtr> DomainRef(virDomainPtr dom) override;
  Result<JobStatsList> DomainGetJobStats(virDomainPtr dom) override;
  void TypedParamsFree(virTypedParameterPtr params, int nparams) override;
  Result<TypedParamList> DomainGetGuestInfo(virDomainPtr dom, unsigned int types) override;
  Result<InterfaceList> DomainInterfaceAddresses(virDomainPtr dom, unsigned int source) override;
  void DomainInterfaceListFree(InterfaceList list) override;
};

// The text of a libvirt error: "virError(Code=%d, Domain=%d, Message='%s')"; a null message is empty.
Error FormatLibvirtError(int code, int domain, const char* message);

// Stops libvirt from printing its errors to standard error; they reach the operator through the log.
// Call once at start-up, before any other libvirt call.
void SilenceLibvirtErrorPrinting();

}  // namespace corvane::metrics
