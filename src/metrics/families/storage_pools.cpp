/*
 * Reads the storage pools of a connection one by one and passes their figures to a callback, then
 * maps such a sample onto four gauges-like families sharing the same labels. Scraping and emitting
 * meet only in PoolSample, so a sample can be kept and emitted later without the connection.
 */
#include "metrics/families/storage_pools.hpp"

#include "logger/logger.hpp"

namespace corvane::metrics {

// Calls `emit` synchronously, once for each pool whose name and figures were both read; one pool's
// failure does not end the loop.
void ScrapeStoragePools(LibvirtApi& api, virConnectPtr conn, const std::string& host, const PoolSampleSink& emit) {
  auto listed = api.ConnectListAllStoragePools(conn);
  if (!listed) {
    logger::Errorf("Failed to list storage pools: {}", listed.error());
    return;
  }
  const StoragePools pools(api, *listed);
  for (const virStoragePoolPtr pool : pools.pools()) {
    // The name is read first, so that a failure to read the figures can be logged with it.
    auto name = api.StoragePoolGetName(pool);
    if (!name) {
      logger::Debugf("Skipped a storage pool: {}", name.error());
      continue;
    }
    auto info = api.StoragePoolGetInfo(pool);
    if (!info) {
      logger::Debugf("Skipped storage pool {}: {}", *name, info.error());
      continue;
    }
    // Moves the name out of its result, which is not read again in this pass.
    emit(PoolSample{host, *std::move(name), *info});
  }
}

StoragePoolFamilies::StoragePoolFamilies()
    : state_("libvirt_storage_pool_state", "State of the storage pool, libvirt's virStoragePoolState number (no unit).",
             {"host", "pool"}),
      capacity_("libvirt_storage_pool_capacity_bytes", "Logical size of the storage pool, in bytes.", {"host", "pool"}),
      allocation_("libvirt_storage_pool_allocation_bytes", "Storage the pool's volumes take up, in bytes.",
                  {"host", "pool"}),
      available_("libvirt_storage_pool_available_bytes", "Storage left for new volumes in the pool, in bytes.",
                 {"host", "pool"}) {}

void StoragePoolFamilies::Emit(expo::SampleSink& sink, const PoolSample& sample) const {
  // Label values go in the constructor's order, host before pool. The sizes below are 64-bit
  // integers cast to double, exact up to 2^53 bytes.
  state_.collect(sink, {sample.host, sample.pool}, sample.info.state);
  capacity_.collect(sink, {sample.host, sample.pool}, static_cast<double>(sample.info.capacity));
  allocation_.collect(sink, {sample.host, sample.pool}, static_cast<double>(sample.info.allocation));
  available_.collect(sink, {sample.host, sample.pool}, static_cast<double>(sample.info.available));
}

}  // namespace corvane::metrics
