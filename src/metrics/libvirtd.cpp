#include "metrics/libvirtd.hpp"

namespace corvane::metrics {
namespace {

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

LibvirtdCollector::LibvirtdCollector(UriSource uri, RequestSource request, std::shared_ptr<LibvirtApi> api)
    : uri_(std::move(uri)),
      request_(std::move(request)),
      api_(std::move(api)),
      bounded_(api_),
      cpuUsage("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}),
      groupFamilies(DeclareGroupFamilies()) {}

void LibvirtdCollector::EmitStat(expo::SampleSink& sink, StatSample sample) const {
  groupFamilies[sample.family.group][sample.family.family].collect(sink, std::move(sample.labels), sample.value);
}

void LibvirtdCollector::EmitShared(expo::SampleSink& sink, const RoundResult& scraped) const {
  if (!scraped) return;
  for (const CpuSample& sample : scraped->cpu) cpuUsage.collect(sink, {sample.host, sample.vm}, sample.value);
  for (const StatSample& sample : scraped->stats) EmitStat(sink, sample);
}

void LibvirtdCollector::Collect(expo::SampleSink& sink) const {
  const StatsRequest request = request_();
  if (request.share_rounds) return EmitShared(sink, bounded_.ScrapeShared(uri_(), request, std::nullopt));
  ScrapeDomains(
      *api_, uri_(), request,
      [&](const std::string& host, const std::string& vm, double value) { cpuUsage.collect(sink, {host, vm}, value); },
      [&](StatSample sample) { EmitStat(sink, std::move(sample)); });
}

void LibvirtdCollector::CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const {
  if (!context.deadline) return Collect(sink);
  const StatsRequest request = request_();
  if (request.share_rounds) return EmitShared(sink, bounded_.ScrapeShared(uri_(), request, context.deadline));
  ScrapedSamples scraped = bounded_.Scrape(uri_(), request, *context.deadline);
  for (const CpuSample& sample : scraped.cpu) cpuUsage.collect(sink, {sample.host, sample.vm}, sample.value);
  for (StatSample& sample : scraped.stats) EmitStat(sink, std::move(sample));
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        LibvirtdCollector::RequestSource request,
                                                        std::shared_ptr<LibvirtApi> api) {
  if (!api) api = std::make_shared<NativeLibvirtApi>();
  return std::make_shared<LibvirtdCollector>(std::move(uri), std::move(request), std::move(api));
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        std::shared_ptr<LibvirtApi> api) {
  return NewLibvirtdCollector(std::move(uri), [] { return StatsRequest(); }, std::move(api));
}

}  // namespace corvane::metrics
