#pragma once
// The base of the libvirt fakes: every call fails the test that makes it, by name, and returns an error.
// A fake overrides the calls its tests expect, so a call it does not offer is a loud failure rather than a
// quiet answer. It hands nothing out, so a release is wrong only when it is given a handle.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::testing {

class FailingLibvirt : public metrics::LibvirtApi {
 public:
  Result<virConnectPtr> ConnectOpen(const char* /*uri*/) override { return Unexpected("ConnectOpen"); }
  void ConnectClose(virConnectPtr conn) override { Released("ConnectClose", conn); }
  Result<metrics::StatsRecordList> ConnectGetAllDomainStats(virConnectPtr /*conn*/, unsigned int /*stats*/,
                                                            unsigned int /*flags*/) override {
    return Unexpected("ConnectGetAllDomainStats");
  }
  void DomainStatsRecordListFree(virDomainStatsRecordPtr* records) override {
    Released("DomainStatsRecordListFree", records);
  }
  Result<std::optional<std::uint64_t>> TypedParamsGetULLong(virTypedParameterPtr /*params*/, int /*nparams*/,
                                                            const char* /*name*/) override {
    return Unexpected("TypedParamsGetULLong");
  }
  Result<char*> ConnectGetHostname(virConnectPtr /*conn*/) override { return Unexpected("ConnectGetHostname"); }
  void FreeHostname(char* hostname) override { Released("FreeHostname", hostname); }
  Result<std::string> DomainGetName(virDomainPtr /*dom*/) override { return Unexpected("DomainGetName"); }
  Result<metrics::LibvirtVersions> ConnectGetVersions(virConnectPtr /*conn*/) override {
    return Unexpected("ConnectGetVersions");
  }
  Result<int> DomainGetCPUStats(virDomainPtr /*dom*/, std::span<virTypedParameter> /*params*/) override {
    return Unexpected("DomainGetCPUStats");
  }
  void TypedParamsClear(virTypedParameterPtr params, int nparams) override {
    Released("TypedParamsClear", nparams > 0 ? params : nullptr);
  }

  Result<metrics::DomainList> ConnectListAllDomains(virConnectPtr /*conn*/) override {
    return Unexpected("ConnectListAllDomains");
  }
  void DomainListFree(virDomainPtr* domains) override { Released("DomainListFree", domains); }
  Result<virDomainPtr> DomainLookupByUUIDString(virConnectPtr /*conn*/, const char* /*uuid*/) override {
    return Unexpected("DomainLookupByUUIDString");
  }
  void DomainFree(virDomainPtr dom) override { Released("DomainFree", dom); }
  Result<std::string> DomainGetUUIDString(virDomainPtr /*dom*/) override { return Unexpected("DomainGetUUIDString"); }
  Result<std::string> DomainGetXMLDesc(virDomainPtr /*dom*/) override { return Unexpected("DomainGetXMLDesc"); }

  void EventRegisterImpl(const metrics::EventImpl& /*impl*/) override { Fail("EventRegisterImpl"); }
  Result<int> ConnectDomainEventRegisterAny(virConnectPtr /*conn*/, int /*event_id*/,
                                            virConnectDomainEventGenericCallback /*callback*/, void* /*opaque*/,
                                            virFreeCallback /*free_opaque*/) override {
    return Unexpected("ConnectDomainEventRegisterAny");
  }
  void ConnectDomainEventDeregisterAny(virConnectPtr /*conn*/, int /*callback_id*/) override {
    Fail("ConnectDomainEventDeregisterAny");
  }
  MaybeError ConnectRegisterCloseCallback(virConnectPtr /*conn*/, virConnectCloseFunc /*callback*/, void* /*opaque*/,
                                          virFreeCallback /*free_opaque*/) override {
    return Unexpected("ConnectRegisterCloseCallback");
  }
  void ConnectUnregisterCloseCallback(virConnectPtr /*conn*/, virConnectCloseFunc /*callback*/) override {
    Fail("ConnectUnregisterCloseCallback");
  }

  Result<metrics::StoragePoolList> ConnectListAllStoragePools(virConnectPtr /*conn*/) override {
    return Unexpected("ConnectListAllStoragePools");
  }
  void StoragePoolListFree(virStoragePoolPtr* pools) override { Released("StoragePoolListFree", pools); }
  Result<std::string> StoragePoolGetName(virStoragePoolPtr /*pool*/) override {
    return Unexpected("StoragePoolGetName");
  }
  Result<virStoragePoolInfo> StoragePoolGetInfo(virStoragePoolPtr /*pool*/) override {
    return Unexpected("StoragePoolGetInfo");
  }

  Result<virConnectPtr> ConnectRef(virConnectPtr /*conn*/) override { return Unexpected("ConnectRef"); }
  Result<virDomainPtr> DomainRef(virDomainPtr /*dom*/) override { return Unexpected("DomainRef"); }
  Result<metrics::JobStatsList> DomainGetJobStats(virDomainPtr /*dom*/) override {
    return Unexpected("DomainGetJobStats");
  }
  void TypedParamsFree(virTypedParameterPtr params, int /*nparams*/) override { Released("TypedParamsFree", params); }
  Result<metrics::TypedParamList> DomainGetGuestInfo(virDomainPtr /*dom*/, unsigned int /*types*/) override {
    return Unexpected("DomainGetGuestInfo");
  }
  Result<metrics::InterfaceList> DomainInterfaceAddresses(virDomainPtr /*dom*/, unsigned int /*source*/) override {
    return Unexpected("DomainInterfaceAddresses");
  }
  void DomainInterfaceListFree(metrics::InterfaceList list) override {
    Released("DomainInterfaceListFree", list.interfaces);
  }

 protected:
  static void Fail(const char* name) { ADD_FAILURE() << "unexpected libvirt call: " << name; }
  static Error Unexpected(const char* name) {
    Fail(name);
    return Error(std::string("unexpected libvirt call: ") + name);
  }
  static void Released(const char* name, const void* handle) {
    if (handle != nullptr) Fail(name);
  }
};

}  // namespace corvane::testing
