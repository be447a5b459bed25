#pragma once
// The scrape plan: what every round asks libvirt for (the statistics call's groups and flags, where CPU
// figures come from, the other sources) and which groups' families are exported, decided once at start-up
// from the `libvirt` setting of the configuration file. A new source is one more entry here.

#include <libvirt/libvirt.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "lib/expo/parts.hpp"

namespace corvane::metrics {

// The statistics groups requested without the setting: state, CPU total, balloon, vCPU, interface, block.
inline constexpr unsigned int kAllStatsGroups = VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL |
                                                VIR_DOMAIN_STATS_BALLOON | VIR_DOMAIN_STATS_VCPU |
                                                VIR_DOMAIN_STATS_INTERFACE | VIR_DOMAIN_STATS_BLOCK;

struct ScrapePlan {
  unsigned int groups = kAllStatsGroups;  // the groups mask of the call
  unsigned int flags = 0;                 // the flags of the call
  unsigned int exported = 0;              // groups, by the same bits, whose families are emitted
  bool cpu_from_cgroup = false;           // CPU figures from one CPU-statistics call per running domain
  bool share_rounds = false;              // overlapping scrapes that ask the same share one round
  bool storage_pools = false;             // every storage pool's figures, on the same connection
  bool jobs = false;                      // the job statistics of every running domain (see JobQueries)

  friend bool operator==(const ScrapePlan&, const ScrapePlan&) = default;
};

// The plan for a decoded setting. Without `stats` it is the default one (all groups, none exported);
// with it, the listed groups plus the CPU group, which the CPU usage family reads, and the listed ones
// exported. `nowait` adds VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT to the flags. `cpu_from: cgroup`
// takes the CPU group out of the call and puts the state group in, which lists every domain cheaply.
ScrapePlan NewScrapePlan(const config::LibvirtSettings& settings);

// The names by which a scrape selects parts of the plan: its exported groups, then storage_pools and jobs
// when the plan reads them.
std::vector<std::string_view> PlanParts(const ScrapePlan& plan);

// The plan narrowed to what `parts` wants: the plan itself when it wants every part; otherwise only the
// wanted groups are exported and asked for (with the CPU group, or the state group when CPU figures come
// from the control groups, as a plan without them asks), and storage pools and jobs only when wanted.
ScrapePlan SelectParts(const ScrapePlan& plan, const expo::PartSelection& parts);

// The effective setting in words, for the start-up log; the CPU source, round sharing, storage pools and
// jobs are named only when they differ from the defaults.
std::string DescribeScrapePlan(const ScrapePlan& plan);

}  // namespace corvane::metrics
