// A scrape's selection of parts (collect[], exclude[]) narrows the plan: the statistics call asks only for
// the selected groups, the other sources are read only when selected, and the health families go with
// "self".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "fake_libvirt.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/scrape/libvirtd.hpp"
#include "metrics/scrape/scrape_plan.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using Mode = expo::PartSelection::Mode;

// Checks how a selection of parts narrows a scrape, first as data and then as behaviour. The table
// test builds a plan from settings, passes it through SelectParts and compares the whole result.
// The exposition test sends a selection through ServeMetrics and both registries down to the
// libvirtd collector, then checks the text that comes out and the calls that the fake recorded.
constexpr unsigned int kState = VIR_DOMAIN_STATS_STATE;
constexpr unsigned int kCpu = VIR_DOMAIN_STATS_CPU_TOTAL;
constexpr unsigned int kBlock = VIR_DOMAIN_STATS_BLOCK;
constexpr unsigned int kNoWait = VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT;

// Pools and jobs are switched on in every setting made here, so a plan without them shows that the
// selection took them out.
config::LibvirtSettings Setting(std::optional<std::vector<std::string>> stats, std::string cpu_from = "stats") {
  config::LibvirtSettings setting{.Present = true, .Stats = std::move(stats), .NoWait = true, .CpuFrom = cpu_from};
  setting.StoragePools = true;
  setting.Jobs = true;
  return setting;
}

// groups is what the statistics call asks for, exported is what gets its own families. Selecting
// only state asks for state and cpu but exports state, since CPU usage still needs its figures.
// With cgroup as the CPU source, the call carries state instead of cpu, while cpu can still be
// exported.
metrics::ScrapePlan Plan(unsigned int groups, unsigned int exported, bool cgroup, bool pools, bool jobs) {
  return {.groups = groups,
          .flags = kNoWait,
          .exported = exported,
          .cpu_from_cgroup = cgroup,
          .share_rounds = false,
          .storage_pools = pools,
          .jobs = jobs};
}

TEST(SelectParts, AsksOnlyForTheSelectedGroupsAndSources) {
  struct Case {
    config::LibvirtSettings setting;
    expo::PartSelection parts;
    metrics::ScrapePlan want;
  };
  const auto groups = Setting(std::vector<std::string>{"state", "cpu", "block"});
  const auto cgroup = Setting(std::vector<std::string>{"cpu", "block"}, "cgroup");
  const Case cases[] = {
      {groups, {}, Plan(kState | kCpu | kBlock, kState | kCpu | kBlock, false, true, true)},
      {groups, {Mode::kOnly, {"cpu"}}, Plan(kCpu, kCpu, false, false, false)},
      {groups, {Mode::kOnly, {"state", "storage_pools"}}, Plan(kState | kCpu, kState, false, true, false)},
      {groups, {Mode::kAllBut, {"block", "jobs"}}, Plan(kState | kCpu, kState | kCpu, false, true, false)},
      // No group selected: the lean call that the CPU usage family needs.
      {groups, {Mode::kOnly, {"info"}}, Plan(kCpu, 0, false, false, false)},
      {Setting(std::nullopt), {Mode::kAllBut, {"info"}}, Plan(kCpu, 0, false, true, true)},
      {cgroup, {Mode::kOnly, {"cpu"}}, Plan(kState, kCpu, true, false, false)},
      {cgroup, {Mode::kOnly, {"block", "jobs"}}, Plan(kState | kBlock, kBlock, true, false, true)},
      {Setting(std::nullopt, "cgroup"), {Mode::kOnly, {"self"}}, Plan(kState, 0, true, false, false)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::SelectParts(metrics::NewScrapePlan(c.setting), c.parts), c.want)
        << metrics::DescribeScrapePlan(c.want);
  }
}

TEST(SelectParts, PlanPartsNameTheExportedGroupsThenTheSources) {
  // The order does not follow the setting: block is configured first here and still comes after
  // state.
  EXPECT_THAT(metrics::PlanParts(metrics::NewScrapePlan(Setting(std::vector<std::string>{"block", "state"}))),
              ElementsAre("state", "block", "storage_pools", "jobs"));
  EXPECT_THAT(metrics::PlanParts(metrics::NewScrapePlan({})), ElementsAre());
}

std::string Exposition(FakeLibvirt& hv, const metrics::ScrapePlan& plan, const expo::PartSelection& parts,
                       bool health) {
  exporter::Registry sources;
  // An empty owner with a pointer to hv: the shared_ptr never deletes the fake, which belongs to
  // the caller and must outlive the collector.
  auto shared = std::shared_ptr<metrics::LibvirtApi>(std::shared_ptr<void>(), &hv);
  sources.Register(metrics::NewLibvirtdCollector([] { return std::string("qemu:///system"); }, [plan] { return plan; },
                                                 shared, [health] { return health; }));
  expo::Registry promReg;
  // The same non-owning pointer for sources, which is declared before promReg and so is destroyed
  // after it. A falsy result means that the registration was accepted.
  EXPECT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  return expo::ServeMetrics(promReg, "", {}, {.deadline = std::nullopt, .parts = parts}).body;
}

// The statistics call carries only the state group (and the CPU group), the pools are not listed, and
// neither the block family nor the health families are sent.
TEST(PartSelection, TheCollectorMakesOnlyTheSelectedCalls) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", CpuParams(7), false}};
  hv.pools = {{"images", {VIR_STORAGE_POOL_RUNNING, 1, 1, 0}}};
  hv.expected_stats = kState | kCpu;
  hv.expected_flags = kNoWait;
  auto setting = Setting(std::vector<std::string>{"state", "block"});
  // Jobs would otherwise stay selected in the all-but exposition below.
  setting.Jobs = false;
  const auto plan = metrics::NewScrapePlan(setting);

  // Health is switched on, yet the exact body holds none of its families, because "self" is not
  // selected. CPU usage appears without being selected.
  EXPECT_EQ(Exposition(hv, plan, {Mode::kOnly, {"state"}}, true),
            R"(# HELP libvirt_domain_state State of the domain, libvirt's virDomainState number (no unit).
# TYPE libvirt_domain_state gauge
libvirt_domain_state{host="node1",vm="web"} 1
# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.
# TYPE libvirtd_cpu_usage_seconds_total gauge
libvirtd_cpu_usage_seconds_total{host="node1",vm="web"} 7
)");
  // The hostname and the records have to be freed before the connection closes.
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "free hostname", "free records", "close"));
  hv.ExpectAllReleased();

  hv.calls.clear();
  // Leaving out state and block takes both groups from the call, so only the CPU group remains.
  // The fake's expectation has to change before the second exposition.
  hv.expected_stats = kCpu;
  const std::string pools_and_health = Exposition(hv, plan, {Mode::kAllBut, {"state", "block"}}, true);
  EXPECT_THAT(pools_and_health, ::testing::HasSubstr("libvirt_storage_pool_state{host=\"node1\",pool=\"images\"} 2"));
  EXPECT_THAT(pools_and_health, ::testing::HasSubstr("\nlibvirt_up 1\n"));
  EXPECT_THAT(pools_and_health, ::testing::Not(::testing::HasSubstr("libvirt_domain_state")));
  EXPECT_THAT(hv.calls, ::testing::Contains("pools"));
  hv.ExpectAllReleased();
}

}  // namespace
}  // namespace corvane::testing
