#include "metrics/scrape/pipeline.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

static_assert(kAllStatsGroups == 63);

// A domain's usage value: "cpu.system", or 0 when only "cpu.time" or "cpu.user" is there; none when the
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

// The parameters of a domain's total in virDomainGetCPUStats, by their names there and in the statistics
// call's CPU group. libvirt gives no more for the total.
constexpr std::array<std::array<const char*, 2>, 3> kCgroupFields{{
    {"cpu_time", "cpu.time"},
    {"user_time", "cpu.user"},
    {"system_time", "cpu.system"},
}};

// A domain's CPU figures from its control group: the usage value (none when the call gave no figure) and
// the figures under the CPU group's names, as a record that the group's table reads.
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

// One domain's CPU figures: its usage value, and the control group's figures when they stand in for the
// statistics call's CPU group.
struct DomainCpu {
  std::optional<double> usage;
  std::optional<CgroupCpu> cgroup;
};

// Where a round's CPU figures come from, as the plan says: the statistics call's CPU group, read for every
// record before anything is gathered (one unreadable parameter fails them all), or one control-group read
// per domain that may be running, made as the domain's turn comes.
class CpuFigures {
 public:
  static Result<CpuFigures> Read(LibvirtApi& api, const StatsRecords& stats, bool from_cgroup) {
    CpuFigures figures;
    figures.from_cgroup_ = from_cgroup;
    if (from_cgroup) return figures;
    figures.values_.reserve(stats.records().size());
    for (const virDomainStatsRecordPtr record : stats.records()) {
      auto value = ReadCpuSystem(api, *record);
      if (!value) return value.error();
      figures.values_.push_back(*value);
    }
    return figures;
  }

  // Whether the domain of record `i` may have CPU figures.
  [[nodiscard]] bool MayHave(std::size_t i, const virDomainStatsRecord& record) const {
    return from_cgroup_ ? MayBeActive(record) : values_[i].has_value();
  }

  // The figures of record `i`, whose domain is `vm`. A control group that cannot be read costs the domain
  // its CPU samples only.
  DomainCpu Of(LibvirtApi& api, std::size_t i, const virDomainStatsRecord& record, const std::string& vm) const {
    if (!from_cgroup_) return {values_[i], std::nullopt};
    if (!MayBeActive(record)) return {};
    auto cpu = FetchCgroupCpu(api, record.dom);
    if (!cpu) {
      logger::Debugf("No CPU samples for domain {}: {}", vm, cpu.error());
      return {};
    }
    return {cpu->usage, *std::move(cpu)};
  }

 private:
  bool from_cgroup_ = false;
  std::vector<std::optional<double>> values_;
};

// What the steps of a round share once the statistics call answered and the host name is known.
struct RoundState {
  LibvirtApi& api;
  const RoundRequest& request;
  const Connection& connection;
  const StatsRecords& stats;
  const std::string& host;
  const JobQueries* jobs;
  ScrapedSamples& out;
};

// The exported groups of one domain in table order, the CPU group's from the control group when its figures
// stand in for the statistics call's.
void GatherGroups(const RoundState& round, const virDomainStatsRecord& record, DomainCpu& cpu, const std::string& vm) {
  const unsigned int exported = round.request.plan.exported;
  const auto emit = [&](StatSample sample) { round.out.stats.push_back(std::move(sample)); };
  constexpr unsigned int kState = VIR_DOMAIN_STATS_STATE;
  constexpr unsigned int kCpu = VIR_DOMAIN_STATS_CPU_TOTAL;
  if (!cpu.cgroup) return EmitDomainStats(record, exported, round.host, vm, emit);
  EmitDomainStats(record, exported & kState, round.host, vm, emit);
  EmitDomainStats(cpu.cgroup->Record(record.dom), exported & kCpu, round.host, vm, emit);
  EmitDomainStats(record, exported & ~(kState | kCpu), round.host, vm, emit);
}

// Every domain's samples. Domains without CPU figures are left out unless a statistics group is exported;
// then every domain is named, for the group samples it may have.
void GatherDomains(const RoundState& round, const CpuFigures& figures) {
  const auto records = round.stats.records();
  const unsigned int exported = round.request.plan.exported;
  round.out.cpu.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const virDomainStatsRecord& record = *records[i];
    if (!figures.MayHave(i, record) && exported == 0) continue;
    auto name = round.api.DomainGetName(record.dom);
    if (!name) {
      logger::Errorf("Failed to get domain UUID: {}", name.error());
      continue;
    }
    DomainCpu cpu = figures.Of(round.api, i, record, *name);
    if (cpu.usage) round.out.cpu.push_back({round.host, *name, *cpu.usage});
    if (exported != 0) GatherGroups(round, record, cpu, *name);
  }
}

void ReadPools(const RoundState& round) {
  ScrapeStoragePools(round.api, round.connection.get(), round.host,
                     [&](PoolSample sample) { round.out.pools.push_back(std::move(sample)); });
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

void StartJobs(const RoundState& round) {
  if (round.jobs == nullptr) return;
  round.out.jobs = round.jobs->Start(round.connection.get(), round.host, JobDomainsOf(round.api, round.stats));
}

// A source that the plan may ask for, read on the round's connection after the domains' samples.
struct ConnectionSource {
  bool ScrapePlan::*wanted;
  void (*read)(const RoundState&);
};

// In this order: the job queries last, since a call on the connection made while a query hangs could wait
// for it.
constexpr std::array kConnectionSources{
    ConnectionSource{&ScrapePlan::storage_pools, &ReadPools},
    ConnectionSource{&ScrapePlan::jobs, &StartJobs},
};

// Calls `gather` with the connection's host name, which is held until it returns. A host name that cannot
// be had is logged and ends the round.
template <typename Gather>
void WithHostname(LibvirtApi& api, const Connection& connection, const Gather& gather) {
  auto fetched_host = api.ConnectGetHostname(connection.get());
  if (!fetched_host) {
    logger::Errorf("Failed to get hostname: {}", fetched_host.error());
    return;
  }
  const HostnameString hostname(api, *fetched_host);
  gather(std::string(hostname.get()));
}

void ReadVersions(LibvirtApi& api, const Connection& connection, ScrapeOutcome& outcome) {
  if (auto versions = api.ConnectGetVersions(connection.get())) {
    outcome.versions = *versions;
  } else {
    logger::Debugf("Failed to get libvirt versions: {}", versions.error());
  }
}

void Run(LibvirtApi& api, const RoundRequest& request, const JobQueries* jobs, ScrapedSamples& out) {
  logger::Infof("Connecting to libvirt URI: {}", request.uri);
  auto opened = api.ConnectOpen(request.uri.empty() ? nullptr : request.uri.c_str());
  if (!opened) {
    logger::Errorf("Failed to connect to libvirt: {}", opened.error());
    return;
  }
  // Declared first, so destroyed last: everything obtained through the connection goes before it closes.
  const Connection connection(api, *opened);

  auto fetched = api.ConnectGetAllDomainStats(connection.get(), request.plan.groups, request.plan.flags);
  if (!fetched) {
    logger::Errorf("Failed to get domain stats: {}", fetched.error());
    return;
  }
  const StatsRecords stats(api, *fetched);
  out.outcome.up = true;
  out.outcome.domains = stats.records().size();
  if (request.read_versions) ReadVersions(api, connection, out.outcome);
  auto figures = CpuFigures::Read(api, stats, request.plan.cpu_from_cgroup);
  if (!figures) {
    logger::Errorf("Failed to get domain stats: {}", figures.error());
    return;
  }
  WithHostname(api, connection, [&](const std::string& host) {
    const RoundState round{api, request, connection, stats, host, jobs, out};
    GatherDomains(round, *figures);
    for (const ConnectionSource& source : kConnectionSources) {
      if (request.plan.*source.wanted) source.read(round);
    }
  });
}

}  // namespace

ScrapedSamples RunScrape(LibvirtApi& api, const RoundRequest& request, const JobQueries* jobs) {
  const auto started = std::chrono::steady_clock::now();
  ScrapedSamples out;
  Run(api, request, jobs, out);
  out.outcome.duration = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace corvane::metrics
