#pragma once
// A hypervisor made of plain data, for the failures a real daemon cannot be made to produce on demand.
// Typed parameters are real libvirt arrays read by the real library; connection and domain handles are
// addresses of the fake's own objects, which libvirt never sees. It records every call, so a test can
// check that everything handed out was given back, once, with the connection closed last.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "metrics/libvirt_api.hpp"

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

class FakeLibvirt final : public metrics::LibvirtApi {
 public:
  struct Domain {
    std::string name;
    std::vector<virTypedParameter> params;
    bool name_fails = false;
    // What virDomainGetCPUStats gives for the domain's total, and whether it fails instead.
    std::vector<virTypedParameter> cgroup{};
    bool cgroup_fails = false;
  };

  struct Pool {
    std::string name;
    virStoragePoolInfo info{};
    bool info_fails = false;
  };

  // What the hypervisor holds and which calls fail. Set before the scrape.
  std::string hostname = "node1";
  std::deque<Domain> domains;  // a deque: handles point at its elements
  std::deque<Pool> pools;      // the same
  bool list_pools_fails = false;
  bool open_fails = false;
  bool stats_fails = false;
  bool hostname_fails = false;
  // The groups mask and flags the statistics call must receive.
  unsigned int expected_stats = 63;
  unsigned int expected_flags = 0;

  // What the scrape did.
  std::vector<std::string> calls;
  std::optional<std::string> opened_uri;  // none: a null URI

  Result<virConnectPtr> ConnectOpen(const char* uri) override {
    calls.emplace_back("open");
    if (uri != nullptr) opened_uri = uri;
    if (open_fails) return Failure("Failed to connect socket to '/nonexistent': No such file or directory");
    ++open_connections_;
    return ConnectionHandle();
  }

  void ConnectClose(virConnectPtr conn) override {
    calls.emplace_back("close");
    EXPECT_EQ(conn, ConnectionHandle());
    --open_connections_;
  }

  Result<metrics::StatsRecordList> ConnectGetAllDomainStats(virConnectPtr conn, unsigned int stats,
                                                            unsigned int flags) override {
    calls.emplace_back("stats");
    ExpectOpen(conn);
    EXPECT_EQ(stats, expected_stats);
    EXPECT_EQ(flags, expected_flags);
    if (stats_fails) return Failure("internal error: stats unavailable");
    records_.clear();
    for (Domain& domain : domains) {
      records_.push_back(
          {reinterpret_cast<virDomainPtr>(&domain), domain.params.data(), static_cast<int>(domain.params.size())});
    }
    record_list_.clear();
    for (virDomainStatsRecord& record : records_) record_list_.push_back(&record);
    record_list_.push_back(nullptr);
    ++live_record_lists_;
    return metrics::StatsRecordList{record_list_.data(), records_.size()};
  }

  void DomainStatsRecordListFree(virDomainStatsRecordPtr* records) override {
    calls.emplace_back("free records");
    EXPECT_EQ(records, record_list_.data());
    --live_record_lists_;
  }

  Result<std::optional<std::uint64_t>> TypedParamsGetULLong(virTypedParameterPtr params, int nparams,
                                                            const char* name) override {
    EXPECT_EQ(live_record_lists_, 1) << "parameters read outside a live record list";
    return library_.TypedParamsGetULLong(params, nparams, name);
  }

  Result<char*> ConnectGetHostname(virConnectPtr conn) override {
    calls.emplace_back("hostname");
    ExpectOpen(conn);
    if (hostname_fails) return Failure("cannot get host name");
    ++live_hostnames_;
    return strdup(hostname.c_str());
  }

  void FreeHostname(char* text) override {
    calls.emplace_back("free hostname");
    --live_hostnames_;
    std::free(text);  // NOLINT(*-no-malloc): strdup above
  }

  Result<std::string> DomainGetName(virDomainPtr dom) override {
    EXPECT_EQ(live_record_lists_, 1) << "domain handle used outside its record list";
    const Domain& domain = *reinterpret_cast<Domain*>(dom);
    calls.push_back("name " + domain.name);
    if (domain.name_fails) return Failure("Domain not found: no domain with matching uuid");
    return domain.name;
  }

  Result<int> DomainGetCPUStats(virDomainPtr dom, std::span<virTypedParameter> params) override {
    EXPECT_EQ(live_record_lists_, 1) << "domain handle used outside its record list";
    const Domain& domain = *reinterpret_cast<Domain*>(dom);
    calls.push_back("cpu stats " + domain.name);
    if (domain.cgroup_fails) return Failure("Requested operation is not valid: domain is not running");
    const std::size_t count = std::min(params.size(), domain.cgroup.size());
    std::copy_n(domain.cgroup.begin(), count, params.begin());
    if (count > 0) ++live_cpu_stats_;
    return static_cast<int>(count);
  }

  void TypedParamsClear(virTypedParameterPtr /*params*/, int nparams) override {
    EXPECT_GT(nparams, 0);
    --live_cpu_stats_;
  }

  Result<metrics::StoragePoolList> ConnectListAllStoragePools(virConnectPtr conn) override {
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
    calls.emplace_back("free pools");
    EXPECT_EQ(list, pool_list_.data());
    --live_pool_lists_;
  }

  Result<std::string> StoragePoolGetName(virStoragePoolPtr pool) override {
    EXPECT_EQ(live_pool_lists_, 1) << "pool handle used outside its list";
    return reinterpret_cast<Pool*>(pool)->name;
  }

  Result<virStoragePoolInfo> StoragePoolGetInfo(virStoragePoolPtr handle) override {
    EXPECT_EQ(live_pool_lists_, 1) << "pool handle used outside its list";
    const Pool& pool = *reinterpret_cast<Pool*>(handle);
    calls.push_back("pool info " + pool.name);
    if (pool.info_fails) return Failure("Storage pool not found: no storage pool with matching uuid");
    return pool.info;
  }

  // Everything handed out was given back, once, and a connection that was opened was closed last.
  void ExpectAllReleased() const {
    EXPECT_EQ(live_cpu_stats_, 0);
    EXPECT_EQ(open_connections_, 0);
    EXPECT_EQ(live_record_lists_, 0);
    EXPECT_EQ(live_hostnames_, 0);
    EXPECT_EQ(live_pool_lists_, 0);
    if (calls.size() > 1) {
      EXPECT_EQ(calls.back(), "close");
    }
  }

  // The text every failing call of this fake carries.
  static std::string ErrorText(const char* message) { return metrics::FormatLibvirtError(1, 10, message).message(); }

 private:
  static Error Failure(const char* message) { return Error(ErrorText(message)); }

  virConnectPtr ConnectionHandle() { return reinterpret_cast<virConnectPtr>(&connection_); }

  void ExpectOpen(virConnectPtr conn) {
    EXPECT_EQ(conn, ConnectionHandle());
    EXPECT_EQ(open_connections_, 1);
  }

  metrics::NativeLibvirtApi library_;
  int connection_ = 0;
  int open_connections_ = 0;
  int live_record_lists_ = 0;
  int live_hostnames_ = 0;
  int live_cpu_stats_ = 0;
  int live_pool_lists_ = 0;
  std::vector<virStoragePoolPtr> pool_list_;
  std::vector<virDomainStatsRecord> records_;
  std::vector<virDomainStatsRecordPtr> record_list_;
};

}  // namespace corvane::testing
