#pragma once
// The samples of one scrape, kept by the thread that scraped until the waiting scrapes send them on.

#include <string>
#include <vector>

#include "metrics/cpu_scrape.hpp"
#include "metrics/domain_stats.hpp"
#include "metrics/storage_pools.hpp"

namespace corvane::metrics {

// One domain's sample, kept by a worker until the waiting scrape sends it on.
struct CpuSample {
  std::string host;
  std::string vm;
  double value = 0;
};

// What a worker's scrape gave: the CPU samples and the samples of the exported groups, in libvirt's order.
struct ScrapedSamples {
  std::vector<CpuSample> cpu;
  std::vector<StatSample> stats;
  std::vector<PoolSample> pools;
  ScrapeOutcome outcome;  // of a scrape given up on or skipped: down, with the time waited for it
};

}  // namespace corvane::metrics
