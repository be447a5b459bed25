#include "metrics/scrape/scrape_plan.hpp"

#include <fmt/format.h>

#include <vector>

#include "metrics/families/domain_stats.hpp"

namespace corvane::metrics {
namespace {

unsigned int GroupBit(std::string_view name) {
  for (const StatsGroupTable& table : StatsGroupTables()) {
    if (table.group == name) return table.bit;
  }
  return 0;
}

}  // namespace

ScrapePlan NewScrapePlan(const config::LibvirtSettings& settings) {
  ScrapePlan plan;
  if (settings.Stats) {
    for (const std::string& name : *settings.Stats) plan.exported |= GroupBit(name);
    plan.groups = plan.exported | VIR_DOMAIN_STATS_CPU_TOTAL;
  }
  if (settings.NoWait) plan.flags |= VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT;
  if (settings.CpuFrom == "cgroup") {
    plan.cpu_from_cgroup = true;
    plan.groups = (plan.groups & ~VIR_DOMAIN_STATS_CPU_TOTAL) | VIR_DOMAIN_STATS_STATE;
  }
  plan.share_rounds = settings.ShareRounds;
  plan.storage_pools = settings.StoragePools;
  plan.jobs = settings.Jobs;
  return plan;
}

std::string DescribeScrapePlan(const ScrapePlan& plan) {
  std::vector<std::string_view> exported;
  for (const StatsGroupTable& table : StatsGroupTables()) {
    if ((plan.exported & table.bit) != 0) exported.push_back(table.group);
  }
  const std::string groups =
      exported.empty() ? std::string("no statistics groups") : fmt::format("groups {}", fmt::join(exported, ", "));
  const std::string nowait = (plan.flags & VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT) != 0 ? "on" : "off";
  const std::string shared = std::string(plan.share_rounds ? "; shared rounds on" : "") +
                             (plan.storage_pools ? "; storage pools on" : "") + (plan.jobs ? "; jobs on" : "");
  if (plan.cpu_from_cgroup) {
    const bool all = plan.groups == (kAllStatsGroups & ~VIR_DOMAIN_STATS_CPU_TOTAL);
    return fmt::format("Domain statistics: exporting {} ({} requested from libvirt); nowait {}; cpu from cgroup{}",
                       groups,
                       all                ? "all groups but the cpu group"
                       : exported.empty() ? "only the state group"
                                          : "these without the cpu group, and the state group",
                       nowait, shared);
  }
  const bool all = plan.groups == kAllStatsGroups;
  return fmt::format("Domain statistics: exporting {} ({} requested from libvirt); nowait {}{}", groups,
                     all                ? "all groups"
                     : exported.empty() ? "only the cpu group"
                                        : "these and the cpu group",
                     nowait, shared);
}

}  // namespace corvane::metrics
