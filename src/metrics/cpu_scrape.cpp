#include "metrics/cpu_scrape.hpp"

#include <optional>
#include <vector>

#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

static_assert(kAllStatsGroups == 63);

// A domain's sample value: "cpu.system", or 0 when only "cpu.time" or "cpu.user" is there; none when the
// record carries no CPU statistics at all.
Result<std::optional<double>> ReadCpuSystem(LibvirtApi& api, const virDomainStatsRecord& record) {
  auto read = [&](const char* name) { return api.TypedParamsGetULLong(record.params, record.nparams, name); };
  auto time = read("cpu.time");
  if (!time) return time.error();
  auto user = read("cpu.user");
  if (!user) return user.error();
  auto system = read("cpu.system");
  if (!system) return system.error();
  if (!time->has_value() && !user->has_value() && !system->has_value()) return std::optional<double>();
  // Nanoseconds, unscaled; above 2^53 the nearest double.
  return std::optional<double>(static_cast<double>(system->value_or(0)));
}

// Every record's value, read before anything is emitted: one unreadable parameter fails them all.
Result<std::vector<std::optional<double>>> ReadCpuSystemTimes(LibvirtApi& api, const StatsRecords& stats) {
  std::vector<std::optional<double>> values;
  values.reserve(stats.records().size());
  for (const virDomainStatsRecordPtr record : stats.records()) {
    auto value = ReadCpuSystem(api, *record);
    if (!value) return value.error();
    values.push_back(*value);
  }
  return values;
}

// Domains without CPU statistics are left out unless a statistics group is exported; then every domain is
// named, for the group samples it may have.
void EmitSamples(LibvirtApi& api, const StatsRecords& stats, const std::vector<std::optional<double>>& values,
                 const std::string& host, unsigned int exported, const CpuSampleSink& emit_cpu,
                 const StatSampleSink& emit_stats) {
  const auto records = stats.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!values[i] && exported == 0) continue;
    auto name = api.DomainGetName(records[i]->dom);
    if (!name) {
      logger::Errorf("Failed to get domain UUID: {}", name.error());
      continue;
    }
    if (values[i]) emit_cpu(host, *name, *values[i]);
    if (exported != 0) EmitDomainStats(*records[i], exported, host, *name, emit_stats);
  }
}

void Scrape(LibvirtApi& api, const std::string& uri, const StatsRequest& request, const CpuSampleSink& emit_cpu,
            const StatSampleSink& emit_stats, bool read_versions, ScrapeOutcome& outcome) {
  logger::Infof("Connecting to libvirt URI: {}", uri);
  auto opened = api.ConnectOpen(uri.empty() ? nullptr : uri.c_str());
  if (!opened) {
    logger::Errorf("Failed to connect to libvirt: {}", opened.error());
    return;
  }
  // Declared first, so destroyed last: everything obtained through the connection goes before it closes.
  const Connection connection(api, *opened);

  auto fetched = api.ConnectGetAllDomainStats(connection.get(), request.groups, request.flags);
  if (!fetched) {
    logger::Errorf("Failed to get domain stats: {}", fetched.error());
    return;
  }
  const StatsRecords stats(api, *fetched);
  outcome.up = true;
  outcome.domains = stats.records().size();
  if (read_versions) {
    if (auto versions = api.ConnectGetVersions(connection.get())) {
      outcome.versions = *versions;
    } else {
      logger::Debugf("Failed to get libvirt versions: {}", versions.error());
    }
  }
  auto values = ReadCpuSystemTimes(api, stats);
  if (!values) {
    logger::Errorf("Failed to get domain stats: {}", values.error());
    return;
  }

  auto fetched_host = api.ConnectGetHostname(connection.get());
  if (!fetched_host) {
    logger::Errorf("Failed to get hostname: {}", fetched_host.error());
    return;
  }
  const HostnameString hostname(api, *fetched_host);
  const std::string host(hostname.get());

  EmitSamples(api, stats, *values, host, request.exported, emit_cpu, emit_stats);
}

}  // namespace

ScrapeOutcome ScrapeDomains(LibvirtApi& api, const std::string& uri, const StatsRequest& request,
                            const CpuSampleSink& emit_cpu, const StatSampleSink& emit_stats, bool read_versions) {
  const auto started = std::chrono::steady_clock::now();
  ScrapeOutcome outcome;
  Scrape(api, uri, request, emit_cpu, emit_stats, read_versions, outcome);
  outcome.duration = std::chrono::steady_clock::now() - started;
  return outcome;
}

void ScrapeCpuUsage(LibvirtApi& api, const std::string& uri, const CpuSampleSink& emit) {
  ScrapeDomains(api, uri, StatsRequest{}, emit, [](StatSample) {});
}

}  // namespace corvane::metrics
