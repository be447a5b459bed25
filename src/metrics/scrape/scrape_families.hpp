#pragma once
// The families of a scrape's sources, and the one routine that sends a round's samples as them, whichever
// way the round ran.

#include <chrono>
#include <optional>
#include <vector>

#include "lib/expo/model.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/families/job_families.hpp"
#include "metrics/families/storage_pools.hpp"
#include "metrics/scrape/scrape_samples.hpp"

namespace corvane::metrics {

class ScrapeFamilies {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  ScrapeFamilies();

  // Sends every source's samples of `samples`, moving their labels out, source by source. The job queries
  // still running are waited for until `deadline` (see AwaitJobSamples).
  void Emit(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const;

 private:
  // One emitter per source of ScrapedSamples; a new source is one more, listed in Emit's table.
  using Emitter = void (ScrapeFamilies::*)(expo::SampleSink&, ScrapedSamples&, Deadline) const;
  void EmitCpu(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const;
  void EmitStats(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const;
  void EmitPools(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const;
  void EmitJobs(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const;

  baseMetrics cpu_usage_;
  std::vector<std::vector<baseMetrics>> group_families_;  // by FamilyRef: group, then family
  StoragePoolFamilies pool_families_;
  JobFamilies job_families_;
};

}  // namespace corvane::metrics
