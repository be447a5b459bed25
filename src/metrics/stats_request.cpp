/*
 * Translates the libvirt settings into the bit masks of a statistics request, and a request into
 * the line that describes it. `exported` holds the groups named in the settings, while `groups`
 * holds what libvirt is asked for; the two differ by the CPU and state groups. Both directions
 * rely on a group's bit being its index in kStatsGroupNames.
 */
#include "metrics/stats_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane::metrics {
namespace {

// A group's bit is its position among the names: libvirt numbers the groups in the same order.
static_assert(VIR_DOMAIN_STATS_STATE == 1 << 0 && VIR_DOMAIN_STATS_CPU_TOTAL == 1 << 1 &&
              VIR_DOMAIN_STATS_BALLOON == 1 << 2 && VIR_DOMAIN_STATS_VCPU == 1 << 3 &&
              VIR_DOMAIN_STATS_INTERFACE == 1 << 4 && VIR_DOMAIN_STATS_BLOCK == 1 << 5);

unsigned int GroupBit(std::string_view name) {
  const auto& names = config::kStatsGroupNames;
  const auto found = std::find(names.begin(), names.end(), name);
  // The name at index 3 gives 1 << 3 = 8; an unknown name gives 0 and so adds no group.
  return found == names.end() ? 0U : 1U << static_cast<unsigned int>(found - names.begin());
}

}  // namespace

StatsRequest NewStatsRequest(const config::LibvirtSettings& settings) {
  StatsRequest request;
  if (settings.Stats) {
    for (const std::string& name : *settings.Stats) request.exported |= GroupBit(name);
    request.groups = request.exported | VIR_DOMAIN_STATS_CPU_TOTAL;
  }
  if (settings.NoWait) request.flags |= VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT;
  if (settings.CpuFrom == "cgroup") {
    request.cpu_from_cgroup = true;
    // Has to follow the block above, which sets the CPU bit: with only bit 3 exported, `groups`
    // goes from 10 to 9 here. The state bit also keeps the mask from becoming 0, which libvirt
    // takes as a request for every group. `exported` stays as it was.
    request.groups = (request.groups & ~VIR_DOMAIN_STATS_CPU_TOTAL) | VIR_DOMAIN_STATS_STATE;
  }
  request.share_rounds = settings.ShareRounds;
  return request;
}

std::string DescribeStatsRequest(const StatsRequest& request) {
  std::vector<std::string_view> exported;
  for (std::size_t i = 0; i < config::kStatsGroupNames.size(); ++i) {
    if ((request.exported & (1U << i)) != 0) exported.push_back(config::kStatsGroupNames[i]);
  }
  const std::string groups =
      exported.empty() ? std::string("no statistics groups") : fmt::format("groups {}", fmt::join(exported, ", "));
  const std::string nowait = (request.flags & VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT) != 0 ? "on" : "off";
  const std::string shared = request.share_rounds ? "; shared rounds on" : "";
  if (request.cpu_from_cgroup) {
    // Tested before `exported` is looked at, so a full mask is described as such even when nothing
    // is exported.
    const bool all = request.groups == (kAllStatsGroups & ~VIR_DOMAIN_STATS_CPU_TOTAL);
    return fmt::format("Domain statistics: exporting {} ({} requested from libvirt); nowait {}; cpu from cgroup{}",
                       groups,
                       all              ? "all groups but the cpu group"
                       : exported.empty() ? "only the state group"
                                          : "these without the cpu group, and the state group",
                       nowait, shared);
  }
  const bool all = request.groups == kAllStatsGroups;
  return fmt::format("Domain statistics: exporting {} ({} requested from libvirt); nowait {}{}", groups,
                     all ? "all groups" : exported.empty() ? "only the cpu group" : "these and the cpu group", nowait,
                     shared);
}

}  // namespace corvane::metrics
