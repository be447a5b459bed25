#pragma once
// One scrape of the hypervisor: connect, fetch the statistics of every domain in one call, and hand each
// domain's system CPU time to a sink. Failures are logged through the process-wide logger, never returned.

#include <functional>
#include <string>

#include "metrics/libvirt_api.hpp"

namespace corvane::metrics {

// Receives one domain's sample: the connection's host name, the domain's name and its system CPU time in
// nanoseconds. Names are passed on as libvirt gives them, without any check of their encoding.
using CpuSampleSink = std::function<void(const std::string& host, const std::string& vm, double value)>;

// The statistics groups requested: state, CPU total, balloon, vCPU, interface and block.
inline constexpr unsigned int kAllStatsGroups = VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL |
                                                VIR_DOMAIN_STATS_BALLOON | VIR_DOMAIN_STATS_VCPU |
                                                VIR_DOMAIN_STATS_INTERFACE | VIR_DOMAIN_STATS_BLOCK;

// Opens a connection to `uri` (libvirt's default connection when empty), calls `emit` once per domain
// that has CPU statistics, in libvirt's order, and releases everything it obtained, closing the
// connection last. A domain without any CPU statistics (one that is not running) gives no sample; a
// domain whose name cannot be read is logged and skipped; any other failure ends the scrape with no sample.
void ScrapeCpuUsage(LibvirtApi& api, const std::string& uri, const CpuSampleSink& emit);

}  // namespace corvane::metrics
