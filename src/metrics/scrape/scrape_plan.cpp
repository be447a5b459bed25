/*
 * Builds the scrape plan from the settings, narrows it to selected parts and describes it in
 * words. Two masks matter: `exported` says which groups' families are emitted, `groups` what the
 * statistics call requests. `CallGroups` derives the second from the first, so that the call has
 * the group that CPU usage depends on even when nobody exports it.
 */
#include "metrics/scrape/scrape_plan.hpp"

#include <fmt/format.h>

#include <vector>

#include "metrics/families/domain_stats.hpp"

namespace corvane::metrics {
namespace {

// A name that no table carries gives 0, which adds nothing to a mask it is ORed into.
unsigned int GroupBit(std::string_view name) {
  for (const StatsGroupTable& table : StatsGroupTables()) {
    if (table.group == name) return table.bit;
  }
  return 0;
}

// The groups mask of a call that exports `exported`: the CPU usage family needs the CPU group, or, with
// CPU figures from the control groups, the state group instead, which lists every domain cheaply.
unsigned int CallGroups(unsigned int exported, bool cpu_from_cgroup) {
  // With CPU total and balloon exported, this asks for balloon and state. The other branch, with
  // only balloon exported, asks for balloon and CPU total.
  if (cpu_from_cgroup) return (exported & ~VIR_DOMAIN_STATS_CPU_TOTAL) | VIR_DOMAIN_STATS_STATE;
  return exported | VIR_DOMAIN_STATS_CPU_TOTAL;
}

}  // namespace

ScrapePlan NewScrapePlan(const config::LibvirtSettings& settings) {
  ScrapePlan plan;
  plan.cpu_from_cgroup = settings.CpuFrom == "cgroup";
  // A list that is present but empty differs from no list: it leaves `exported` at 0 and requests
  // just the group for CPU usage, whereas no list requests all groups and still exports none.
  if (settings.Stats) {
    for (const std::string& name : *settings.Stats) plan.exported |= GroupBit(name);
    plan.groups = CallGroups(plan.exported, plan.cpu_from_cgroup);
  } else {
    plan.groups = CallGroups(kAllStatsGroups, plan.cpu_from_cgroup);
  }
  if (settings.NoWait) plan.flags |= VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT;
  plan.share_rounds = settings.ShareRounds;
  plan.storage_pools = settings.StoragePools;
  plan.jobs = settings.Jobs;
  return plan;
}

std::vector<std::string_view> PlanParts(const ScrapePlan& plan) {
  std::vector<std::string_view> parts;
  for (const StatsGroupTable& table : StatsGroupTables()) {
    if ((plan.exported & table.bit) != 0) parts.push_back(table.group);
  }
  // These two names must stay the same as the ones `SelectParts` asks for.
  if (plan.storage_pools) parts.emplace_back("storage_pools");
  if (plan.jobs) parts.emplace_back("jobs");
  return parts;
}

ScrapePlan SelectParts(const ScrapePlan& plan, const expo::PartSelection& parts) {
  // Returned untouched, since the recomputation below would shrink a default plan, which requests
  // all groups but exports none, to the CPU or state group.
  if (parts.All()) return plan;
  ScrapePlan selected = plan;
  selected.exported = 0;
  for (const StatsGroupTable& table : StatsGroupTables()) {
    // Both conditions are needed: a selection can only narrow the plan, never add a group that the
    // plan does not export.
    if ((plan.exported & table.bit) != 0 && parts.Wants(table.group)) selected.exported |= table.bit;
  }
  // The mask is part of the plan and so of the round key: scrapes whose selections differ here do
  // not share a round.
  selected.groups = CallGroups(selected.exported, plan.cpu_from_cgroup);
  selected.storage_pools = plan.storage_pools && parts.Wants("storage_pools");
  selected.jobs = plan.jobs && parts.Wants("jobs");
  return selected;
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
    // Tested before `exported.empty()` in the text below, because the default plan exports nothing
    // yet requests every group but CPU total; checking for emptiness first would report only the
    // state group.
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
