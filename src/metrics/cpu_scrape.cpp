#include "metrics/cpu_scrape.hpp"

#include <array>
#include <optional>
#include <string_view>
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

// The parameters of a domain's total in virDomainGetCPUStats, by their names there and in the statistics
// call's CPU group. libvirt gives no more for the total.
constexpr std::array<std::array<const char*, 2>, 3> kCgroupFields{{
    {"cpu_time", "cpu.time"},
    {"user_time", "cpu.user"},
    {"system_time", "cpu.system"},
}};

// A domain's CPU figures from its control group: the CPU usage value (none when the call gave no figure)
// and the figures under the CPU group's names, as a record that the group's table reads.
struct CgroupCpu {
  std::optional<double> usage;
  std::array<virTypedParameter, kCgroupFields.size()> params{};
  int count = 0;

  [[nodiscard]] virDomainStatsRecord Record(virDomainPtr dom) { return {dom, params.data(), count}; }
};

// Whether a domain may have a control group: any state but shut off. A record without a state is asked.
bool MayBeActive(const virDomainStatsRecord& record) {
  for (int i = 0; i < record.nparams; ++i) {
    const virTypedParameter& param = record.params[i];
    if (std::string_view(param.field) == "state.state" && param.type == VIR_TYPED_PARAM_INT) {
      return param.value.i != VIR_DOMAIN_SHUTOFF;
    }
  }
  return true;
}

Result<CgroupCpu> FetchCgroupCpu(LibvirtApi& api, virDomainPtr dom) {
  TypedParamsBuffer buffer(api, kCgroupFields.size());
  auto filled = api.DomainGetCPUStats(dom, buffer.room());
  if (!filled) return filled.error();
  buffer.SetFilled(*filled);
  CgroupCpu cpu;
  for (const auto& [from, to] : kCgroupFields) {
    auto value = api.TypedParamsGetULLong(buffer.data(), buffer.filled(), from);
    if (!value) return value.error();
    if (!value->has_value()) continue;
    virTypedParameter& param = cpu.params.at(static_cast<std::size_t>(cpu.count++));
    std::string_view(to).copy(param.field, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
    param.type = VIR_TYPED_PARAM_ULLONG;
    param.value.ul = **value;
    if (std::string_view(from) == "system_time") cpu.usage = static_cast<double>(**value);
  }
  // As from the statistics call: a total without a system time counts 0.
  if (cpu.count > 0 && !cpu.usage) cpu.usage = 0;
  return cpu;
}

// A domain whose figures cannot be had loses its CPU samples only.
std::optional<CgroupCpu> ReadCgroupCpu(LibvirtApi& api, virDomainPtr dom, const std::string& vm) {
  auto cpu = FetchCgroupCpu(api, dom);
  if (!cpu) {
    logger::Debugf("No CPU samples for domain {}: {}", vm, cpu.error());
    return std::nullopt;
  }
  return *std::move(cpu);
}

// The exported groups in table order, the CPU group's from `cpu` when given; without it, none.
void EmitCgroupDomainStats(const virDomainStatsRecord& record, std::optional<CgroupCpu>& cpu, unsigned int exported,
                           const std::string& host, const std::string& vm, const StatSampleSink& emit) {
  EmitDomainStats(record, exported & VIR_DOMAIN_STATS_STATE, host, vm, emit);
  if (cpu) EmitDomainStats(cpu->Record(record.dom), exported & VIR_DOMAIN_STATS_CPU_TOTAL, host, vm, emit);
  EmitDomainStats(record, exported & ~(VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL), host, vm, emit);
}

// The samples with the CPU figures of every domain that may be running read from its control group, one
// call each on the scrape's connection.
void EmitCgroupSamples(LibvirtApi& api, const StatsRecords& stats, const std::string& host, unsigned int exported,
                       const CpuSampleSink& emit_cpu, const StatSampleSink& emit_stats) {
  for (const virDomainStatsRecordPtr record : stats.records()) {
    const bool active = MayBeActive(*record);
    if (!active && exported == 0) continue;
    auto name = api.DomainGetName(record->dom);
    if (!name) {
      logger::Errorf("Failed to get domain UUID: {}", name.error());
      continue;
    }
    std::optional<CgroupCpu> cpu;
    if (active) cpu = ReadCgroupCpu(api, record->dom, *name);
    if (cpu && cpu->usage) emit_cpu(host, *name, *cpu->usage);
    if (exported != 0) EmitCgroupDomainStats(*record, cpu, exported, host, *name, emit_stats);
  }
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

// The domains of the records that may be running, for their job queries. A domain whose name or UUID
// cannot be read is left out, as it is from the samples.
std::vector<JobDomain> JobDomainsOf(LibvirtApi& api, const StatsRecords& stats) {
  std::vector<JobDomain> domains;
  for (const virDomainStatsRecordPtr record : stats.records()) {
    if (!MayBeActive(*record)) continue;
    auto name = api.DomainGetName(record->dom);
    auto uuid = api.DomainGetUUIDString(record->dom);
    if (!name || !uuid) continue;
    domains.push_back({record->dom, *std::move(name), *std::move(uuid)});
  }
  return domains;
}

// Starts the job queries, after the scrape's own calls: a call on the connection made while a query
// hangs could wait for it.
void StartJobQueries(LibvirtApi& api, const JobQueries* jobs, const Connection& connection, const StatsRecords& stats,
                     const std::string& host, ScrapeOutcome& outcome) {
  if (jobs != nullptr) outcome.jobs = jobs->Start(connection.get(), host, JobDomainsOf(api, stats));
}

// Calls `emit` with the connection's host name, which is held until it returns. A host name that cannot
// be had is logged and ends the scrape.
template <typename Emit>
void WithHostname(LibvirtApi& api, const Connection& connection, const Emit& emit) {
  auto fetched_host = api.ConnectGetHostname(connection.get());
  if (!fetched_host) {
    logger::Errorf("Failed to get hostname: {}", fetched_host.error());
    return;
  }
  const HostnameString hostname(api, *fetched_host);
  emit(std::string(hostname.get()));
}

void Scrape(LibvirtApi& api, const std::string& uri, const StatsRequest& request, const CpuSampleSink& emit_cpu,
            const StatSampleSink& emit_stats, bool read_versions, const PoolSampleSink& emit_pools,
            const JobQueries* jobs, ScrapeOutcome& outcome) {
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
  const JobQueries* job_queries = request.jobs ? jobs : nullptr;
  if (request.cpu_from_cgroup) {
    return WithHostname(api, connection, [&](const std::string& host) {
      EmitCgroupSamples(api, stats, host, request.exported, emit_cpu, emit_stats);
      if (request.storage_pools) ScrapeStoragePools(api, connection.get(), host, emit_pools);
      StartJobQueries(api, job_queries, connection, stats, host, outcome);
    });
  }
  auto values = ReadCpuSystemTimes(api, stats);
  if (!values) {
    logger::Errorf("Failed to get domain stats: {}", values.error());
    return;
  }

  WithHostname(api, connection, [&](const std::string& host) {
    EmitSamples(api, stats, *values, host, request.exported, emit_cpu, emit_stats);
    if (request.storage_pools) ScrapeStoragePools(api, connection.get(), host, emit_pools);
    StartJobQueries(api, job_queries, connection, stats, host, outcome);
  });
}

}  // namespace

ScrapeOutcome ScrapeDomains(LibvirtApi& api, const std::string& uri, const StatsRequest& request,
                            const CpuSampleSink& emit_cpu, const StatSampleSink& emit_stats, bool read_versions,
                            const PoolSampleSink& emit_pools, const JobQueries* jobs) {
  const auto started = std::chrono::steady_clock::now();
  ScrapeOutcome outcome;
  Scrape(api, uri, request, emit_cpu, emit_stats, read_versions, emit_pools, jobs, outcome);
  outcome.duration = std::chrono::steady_clock::now() - started;
  return outcome;
}

void ScrapeCpuUsage(LibvirtApi& api, const std::string& uri, const CpuSampleSink& emit) {
  ScrapeDomains(api, uri, StatsRequest{}, emit, [](StatSample) {});
}

}  // namespace corvane::metrics
