/*
 * Turns the samples of one round into metric families and sends them to a sink. The constructor
 * builds the domain statistics families from the group tables in the same order as the tables, so
 * a sample's `FamilyRef` indexes them directly. `Emit` runs one emitter per source in a fixed
 * order. The CPU and statistics emitters move the labels out, so a set of samples can be emitted
 * only once.
 */
#include "metrics/scrape/scrape_families.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace corvane::metrics {
namespace {

std::vector<std::vector<baseMetrics>> DeclareGroupFamilies() {
  std::vector<std::vector<baseMetrics>> families;
  const auto tables = StatsGroupTables();
  for (std::size_t group = 0; group < tables.size(); ++group) {
    auto& declared = families.emplace_back();
    // One range of numbers covers both kinds: with 3 domain families and 2 device families,
    // `family` runs from 0 to 4.
    const std::size_t count = tables[group].domain_families.size() + tables[group].device_families.size();
    for (std::size_t family = 0; family < count; ++family) {
      // Both indices are narrowed to eight bits, so neither may exceed 255.
      const FamilyRef ref{static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(family)};
      const FieldFamily& row = FamilyOf(ref);
      declared.emplace_back(std::string(row.name), std::string(row.help), LabelNamesOf(ref), row.kind);
    }
  }
  return families;
}

}  // namespace

ScrapeFamilies::ScrapeFamilies()
    : cpu_usage_("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}),
      group_families_(DeclareGroupFamilies()) {}

void ScrapeFamilies::Emit(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const {
  // The job queries last: they may still run, and the others are ready.
  static constexpr std::array<Emitter, 4> kEmitters{&ScrapeFamilies::EmitCpu, &ScrapeFamilies::EmitStats,
                                                    &ScrapeFamilies::EmitPools, &ScrapeFamilies::EmitJobs};
  for (const Emitter emit : kEmitters) (this->*emit)(sink, samples, deadline);
}

void ScrapeFamilies::EmitCpu(expo::SampleSink& sink, ScrapedSamples& samples, Deadline /*deadline*/) const {
  for (CpuSample& sample : samples.cpu) {
    // Moved in, not listed: a list's elements would be copied.
    std::vector<std::string> labels;
    labels.reserve(2);
    // The values must follow the order of the label names given in the constructor: host, then vm.
    labels.push_back(std::move(sample.host));
    labels.push_back(std::move(sample.vm));
    cpu_usage_.collect(sink, std::move(labels), sample.value);
  }
}

void ScrapeFamilies::EmitStats(expo::SampleSink& sink, ScrapedSamples& samples, Deadline /*deadline*/) const {
  for (StatSample& sample : samples.stats) {
    // Neither index is checked, so the sample's reference must come from the same tables that the
    // constructor walked.
    group_families_[sample.family.group][sample.family.family].collect(sink, std::move(sample.labels), sample.value);
  }
}

void ScrapeFamilies::EmitPools(expo::SampleSink& sink, ScrapedSamples& samples, Deadline /*deadline*/) const {
  for (const PoolSample& sample : samples.pools) pool_families_.Emit(sink, sample);
}

void ScrapeFamilies::EmitJobs(expo::SampleSink& sink, ScrapedSamples& samples, Deadline deadline) const {
  // The one emitter that uses the deadline.
  for (const JobSample& sample : AwaitJobSamples(samples.jobs, deadline)) job_families_.Emit(sink, sample);
}

}  // namespace corvane::metrics
