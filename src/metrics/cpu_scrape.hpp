#pragma once
// One scrape of the hypervisor: connect, fetch the statistics of every domain in one call, and hand each
// domain's system CPU time, and the samples of the exported statistics groups, to sinks. Failures are
// logged through the process-wide logger, never returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/domain_stats.hpp"
#include "metrics/job_stats.hpp"
#include "metrics/libvirt_api.hpp"
#include "metrics/stats_request.hpp"
#include "metrics/storage_pools.hpp"

namespace corvane::metrics {

// Receives one domain's sample: the connection's host name, the domain's name and its system CPU time in
// nanoseconds. Names are passed on as libvirt gives them, without any check of their encoding.
using CpuSampleSink = std::function<void(const std::string& host, const std::string& vm, double value)>;

// What one scrape's libvirt work came to.
struct ScrapeOutcome {
  bool up = false;                          // the connection opened and the statistics call succeeded
  std::size_t domains = 0;                  // records that the statistics call returned
  std::chrono::nanoseconds duration{};      // from opening the connection to closing it
  std::optional<LibvirtVersions> versions;  // when asked for and libvirt gave them
  std::shared_ptr<JobBatch> jobs{};         // the job queries started, when asked for
};

// Opens a connection to `uri` (libvirt's default connection when empty), makes the statistics call that
// `request` describes, calls `emit_cpu` once per domain that has CPU statistics and `emit_stats` with the
// samples of the exported groups of every domain (see EmitDomainStats), in libvirt's order of the
// domains, and releases everything it obtained, closing the connection last. A domain without any CPU
// statistics (one that is not running) gives no CPU sample; a domain whose name cannot be read is logged
// and skipped; any other failure ends the scrape with no sample. With `request.cpu_from_cgroup`, the CPU
// figures of each domain that is not shut off come from one virDomainGetCPUStats call on the same
// connection; a domain whose call fails gives no CPU sample and one debug line. With `read_versions` it
// also reads libvirt's versions once the statistics call succeeded. With `request.storage_pools`, the
// domains' samples are followed by every storage pool's on `emit_pools` (see ScrapeStoragePools), read on
// the same connection. With `request.jobs` and `jobs`, it starts the job query of every domain that may be
// running (any state but shut off; every domain when the call carries no state) once its own calls are
// done, and leaves them running in `jobs` of the outcome, which the caller waits for.
ScrapeOutcome ScrapeDomains(LibvirtApi& api, const std::string& uri, const StatsRequest& request,
                            const CpuSampleSink& emit_cpu, const StatSampleSink& emit_stats, bool read_versions = false,
                            const PoolSampleSink& emit_pools = {}, const JobQueries* jobs = nullptr);

// The scrape with the default request: CPU samples only.
void ScrapeCpuUsage(LibvirtApi& api, const std::string& uri, const CpuSampleSink& emit);

}  // namespace corvane::metrics
