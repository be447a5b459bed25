#pragma once
// The figures of every storage pool of a scrape's connection, as the daemon holds them (no refresh), and
// the four families they feed.

#include <libvirt/libvirt.h>

#include <functional>
#include <string>

#include "lib/expo/model.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

// One pool's figures: its state (virStoragePoolState) and its sizes in bytes.
struct PoolSample {
  std::string host;
  std::string pool;
  virStoragePoolInfo info{};
};

using PoolSampleSink = std::function<void(PoolSample)>;

// Lists the pools of `conn` and sends each one's figures, in libvirt's order. A listing that fails is
// logged at error level and gives no sample; a pool whose name or figures cannot be had (one removed
// meanwhile) gives none and one debug line.
void ScrapeStoragePools(LibvirtApi& api, virConnectPtr conn, const std::string& host, const PoolSampleSink& emit);

// libvirt_storage_pool_state, _capacity_bytes, _allocation_bytes and _available_bytes, labels host and pool.
class StoragePoolFamilies {
 public:
  StoragePoolFamilies();

  void Emit(expo::SampleSink& sink, const PoolSample& sample) const;

 private:
  baseMetrics state_;
  baseMetrics capacity_;
  baseMetrics allocation_;
  baseMetrics available_;
};

}  // namespace corvane::metrics
