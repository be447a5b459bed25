/*
 * Runs libvirt scrapes and turns their results into metric samples for a sink. The metric families
 * are built once with the collector, while the URI, the request and the health switch are asked
 * for anew at each scrape. A scrape takes one of three paths: directly on the calling thread,
 * bounded by a deadline, or joined to a shared round when the request has `share_rounds`. After a
 * scrape that gave a result, job samples follow the CPU, group and pool samples, and the health
 * families come last.
 */
#include "metrics/libvirtd.hpp"

namespace corvane::metrics {
namespace {

// Builds the table that `EmitStat` indexes, so the order here must match `FamilyRef`. Domain
// families come first and device families continue the numbering: with 3 domain and 2 device
// families, `family` runs from 0 to 4. Both indexes are narrowed to 8 bits, so neither may exceed
// 255.
std::vector<std::vector<baseMetrics>> DeclareGroupFamilies() {
  std::vector<std::vector<baseMetrics>> families;
  const auto tables = StatsGroupTables();
  for (std::size_t group = 0; group < tables.size(); ++group) {
    auto& declared = families.emplace_back();
    const std::size_t count = tables[group].domain_families.size() + tables[group].device_families.size();
    for (std::size_t family = 0; family < count; ++family) {
      const FamilyRef ref{static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(family)};
      const FieldFamily& row = FamilyOf(ref);
      declared.emplace_back(std::string(row.name), std::string(row.help), LabelNamesOf(ref), row.kind);
    }
  }
  return families;
}

}  // namespace

// `jobs_` and `bounded_` are built from the member `api_`, because the parameter `api` has already
// been moved from. This relies on the declaration order in the class: `api_`, then `jobs_`, then
// `bounded_`.
LibvirtdCollector::LibvirtdCollector(UriSource uri, RequestSource request, std::shared_ptr<LibvirtApi> api,
                                     HealthSource health)
    : uri_(std::move(uri)),
      request_(std::move(request)),
      api_(std::move(api)),
      health_(std::move(health)),
      health_families_(std::make_shared<LibvirtHealth>()),
      jobs_(std::make_shared<JobQueries>(api_)),
      bounded_(api_, jobs_),
      cpuUsage("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}),
      groupFamilies(DeclareGroupFamilies()) {}

// The lookup has no bounds check: `sample.family` must refer to a group and family that
// `DeclareGroupFamilies` declared.
void LibvirtdCollector::EmitStat(expo::SampleSink& sink, StatSample sample) const {
  groupFamilies[sample.family.group][sample.family.family].collect(sink, std::move(sample.labels), sample.value);
}

void LibvirtdCollector::EmitJobs(expo::SampleSink& sink, const std::shared_ptr<JobBatch>& jobs,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) const {
  for (const JobSample& sample : AwaitJobSamples(jobs, deadline)) jobFamilies.Emit(sink, sample);
}

void LibvirtdCollector::EmitShared(expo::SampleSink& sink, const RoundResult& scraped, bool healthy, bool versions,
                                   std::chrono::nanoseconds waited,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!scraped) {
    // Apart from its duration, the outcome keeps its default values, which stand for the failed
    // scrape.
    ScrapeOutcome down;
    down.duration = waited;
    if (healthy) health_families_->Emit(sink, down, versions);
    return;
  }
  for (const CpuSample& sample : scraped->cpu) cpuUsage.collect(sink, {sample.host, sample.vm}, sample.value);
  // The round's samples are const because other scrapes read them too, so each one is copied into
  // `EmitStat` instead of moved.
  for (const StatSample& sample : scraped->stats) EmitStat(sink, sample);
  for (const PoolSample& sample : scraped->pools) poolFamilies.Emit(sink, sample);
  EmitJobs(sink, scraped->outcome.jobs, deadline);
  if (healthy) health_families_->Emit(sink, scraped->outcome, versions);
}

void LibvirtdCollector::CollectShared(expo::SampleSink& sink, const StatsRequest& request,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) const {
  const bool healthy = Healthy();
  // The short-circuit matters: a scrape that sends no health families must not claim the versions
  // read.
  const bool versions = healthy && health_families_->ClaimVersionsRead(LibvirtHealth::Clock::now());
  const auto started = std::chrono::steady_clock::now();
  const RoundResult scraped = bounded_.ScrapeShared(uri_(), request, deadline, versions);
  // The elapsed time is taken before `EmitShared` starts, so it leaves out emitting and the wait
  // for job queries.
  EmitShared(sink, scraped, healthy, versions, std::chrono::steady_clock::now() - started, deadline);
}

void LibvirtdCollector::Collect(expo::SampleSink& sink) const {
  const StatsRequest request = request_();
  if (request.share_rounds) return CollectShared(sink, request, std::nullopt);
  const bool healthy = Healthy();
  const bool versions = healthy && health_families_->ClaimVersionsRead(LibvirtHealth::Clock::now());
  // Samples go to the sink from the callbacks while the scrape runs, without being gathered first
  // as in the other two paths.
  const ScrapeOutcome outcome = ScrapeDomains(
      *api_, uri_(), request,
      [&](const std::string& host, const std::string& vm, double value) {
        cpuUsage.collect(sink, {host, vm}, value);
      },
      [&](StatSample sample) { EmitStat(sink, std::move(sample)); }, versions,
      [&](PoolSample sample) { poolFamilies.Emit(sink, sample); }, jobs_.get());
  EmitJobs(sink, outcome.jobs, std::nullopt);
  if (healthy) health_families_->Emit(sink, outcome, versions);
}

void LibvirtdCollector::CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const {
  // Checked before `request_()` is called, since `Collect` asks for the request itself.
  if (!context.deadline) return Collect(sink);
  const StatsRequest request = request_();
  if (request.share_rounds) return CollectShared(sink, request, context.deadline);
  const bool healthy = Healthy();
  const bool versions = healthy && health_families_->ClaimVersionsRead(LibvirtHealth::Clock::now());
  ScrapedSamples scraped = bounded_.Scrape(uri_(), request, *context.deadline, versions);
  for (const CpuSample& sample : scraped.cpu) cpuUsage.collect(sink, {sample.host, sample.vm}, sample.value);
  // This result belongs to this scrape alone, so its labels can be moved out.
  for (StatSample& sample : scraped.stats) EmitStat(sink, std::move(sample));
  for (const PoolSample& sample : scraped.pools) poolFamilies.Emit(sink, sample);
  // The deadline is a point in time that the scrape shares: if it lies 10 s ahead and the scrape
  // takes 7 s, 3 s at most remain for the job queries.
  EmitJobs(sink, scraped.outcome.jobs, context.deadline);
  if (healthy) health_families_->Emit(sink, scraped.outcome, versions);
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        LibvirtdCollector::RequestSource request,
                                                        std::shared_ptr<LibvirtApi> api,
                                                        LibvirtdCollector::HealthSource health) {
  if (!api) api = std::make_shared<NativeLibvirtApi>();
  return std::make_shared<LibvirtdCollector>(std::move(uri), std::move(request), std::move(api), std::move(health));
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        std::shared_ptr<LibvirtApi> api) {
  // No health source is passed, so collectors made here never send the health families; a null
  // `api` is replaced by the overload above.
  return NewLibvirtdCollector(
      std::move(uri), [] { return StatsRequest(); }, std::move(api));
}

}  // namespace corvane::metrics
