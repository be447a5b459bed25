#pragma once
// What one round of libvirt work gathered, source by source, kept until the scrapes that wait for it send it
// on as families.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/families/domain_stats.hpp"
#include "metrics/families/storage_pools.hpp"
#include "metrics/libvirt/libvirt_api.hpp"
#include "metrics/scrape/job_queries.hpp"

namespace corvane::metrics {

// How one round's libvirt work went.
struct ScrapeOutcome {
  bool up = false;                          // the connection opened and the statistics call succeeded
  std::size_t domains = 0;                  // records that the statistics call returned
  std::chrono::nanoseconds duration{};      // from opening the connection to closing it; given up: the wait
  std::optional<LibvirtVersions> versions;  // when asked for and libvirt gave them
};

// One domain's CPU usage sample: the connection's host name, the domain's name and its system CPU time in
// nanoseconds. Names are passed on as libvirt gives them, without any check of their encoding.
struct CpuSample {
  std::string host;
  std::string vm;
  double value = 0;
};

// The samples of one round, each source's in libvirt's order.
struct ScrapedSamples {
  ScrapeOutcome outcome;
  std::vector<CpuSample> cpu;
  std::vector<StatSample> stats;
  std::vector<PoolSample> pools;
  std::shared_ptr<JobBatch> jobs{};  // the job queries started, still running; the scrapes wait for them
};

}  // namespace corvane::metrics
