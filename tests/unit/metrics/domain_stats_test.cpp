// The statistics groups' families against a fake hypervisor: the request a setting makes, the exposition
// of every family (names, help texts, kinds, units, labels), and records that carry odd parameter types
// or devices without a name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "fake_libvirt.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "lib/expo/text.hpp"
#include "support/log_capture.hpp"
#include "metrics/cpu_scrape.hpp"
#include "metrics/libvirtd.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr unsigned int kNoWait = VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT;

config::LibvirtSettings Setting(std::optional<std::vector<std::string>> stats, bool nowait = false) {
  return {.Present = true, .Stats = std::move(stats), .NoWait = nowait};
}

TEST(StatsRequest, FollowsTheSetting) {
  struct Case {
    config::LibvirtSettings setting;
    metrics::StatsRequest want;
    std::string described;
  };
  const Case cases[] = {
      {{}, {63, 0, 0}, "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait off"},
      {Setting(std::nullopt, true), {63, kNoWait, 0},
       "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait on"},
      {Setting(std::vector<std::string>{}), {2, 0, 0},
       "Domain statistics: exporting no statistics groups (only the cpu group requested from libvirt); nowait off"},
      {Setting(std::vector<std::string>{"block", "state", "block"}, true), {35, kNoWait, 33},
       "Domain statistics: exporting groups state, block (these and the cpu group requested from libvirt); "
       "nowait on"},
      {Setting(std::vector<std::string>{"cpu"}), {2, 0, 2},
       "Domain statistics: exporting groups cpu (these and the cpu group requested from libvirt); nowait off"},
      {Setting(std::vector<std::string>{"interface", "vcpu", "balloon", "cpu", "state", "block"}), {63, 0, 63},
       "Domain statistics: exporting groups state, cpu, balloon, vcpu, interface, block (all groups requested "
       "from libvirt); nowait off"},
  };
  for (const Case& c : cases) {
    const auto request = metrics::NewStatsRequest(c.setting);
    EXPECT_EQ(request, c.want) << c.described;
    EXPECT_EQ(metrics::DescribeStatsRequest(request), c.described);
  }
}

config::LibvirtSettings CgroupSetting(std::optional<std::vector<std::string>> stats, bool share = false) {
  return {.Present = true, .Stats = std::move(stats), .CpuFrom = "cgroup", .ShareRounds = share};
}

// The CPU group leaves the call and the state group joins it; the description names the new settings only
// when they are set.
TEST(StatsRequest, CgroupCpuAndSharedRoundsFollowTheSetting) {
  struct Case {
    config::LibvirtSettings setting;
    metrics::StatsRequest want;
    std::string described;
  };
  const Case cases[] = {
      {CgroupSetting(std::nullopt), {61, 0, 0, true, false},
       "Domain statistics: exporting no statistics groups (all groups but the cpu group requested from libvirt); "
       "nowait off; cpu from cgroup"},
      {CgroupSetting(std::vector<std::string>{}, true), {1, 0, 0, true, true},
       "Domain statistics: exporting no statistics groups (only the state group requested from libvirt); nowait "
       "off; cpu from cgroup; shared rounds on"},
      {CgroupSetting(std::vector<std::string>{"cpu", "block"}), {33, 0, 34, true, false},
       "Domain statistics: exporting groups cpu, block (these without the cpu group, and the state group "
       "requested from libvirt); nowait off; cpu from cgroup"},
      {{.Present = true, .Stats = std::vector<std::string>{}, .ShareRounds = true}, {2, 0, 0, false, true},
       "Domain statistics: exporting no statistics groups (only the cpu group requested from libvirt); nowait "
       "off; shared rounds on"},
  };
  for (const Case& c : cases) {
    const auto request = metrics::NewStatsRequest(c.setting);
    EXPECT_EQ(request, c.want) << c.described;
    EXPECT_EQ(metrics::DescribeStatsRequest(request), c.described);
  }
}

// A running domain with every field that libvirt 9.0 gives for the six groups, a guest balloon driver
// included, two vCPUs, one interface and two disks, the second without a source file.
std::vector<virTypedParameter> FullRecord() {
  return {
      IntParam("state.state", 1), IntParam("state.reason", 1),
      ULLongParam("cpu.time", 2'500'000'000), ULLongParam("cpu.user", 1'500'000'000),
      ULLongParam("cpu.system", 1'000'000'000), ULLongParam("cpu.haltpoll.success.time", 0),
      ULLongParam("balloon.current", 32768), ULLongParam("balloon.maximum", 65536),
      ULLongParam("balloon.swap_in", 4), ULLongParam("balloon.swap_out", 8),
      ULLongParam("balloon.major_fault", 3), ULLongParam("balloon.minor_fault", 300),
      ULLongParam("balloon.unused", 1024), ULLongParam("balloon.available", 30000),
      ULLongParam("balloon.usable", 20000), ULLongParam("balloon.last-update", 1700000000),
      ULLongParam("balloon.disk_caches", 512), ULLongParam("balloon.rss", 40000),
      UIntParam("vcpu.current", 1), UIntParam("vcpu.maximum", 2),
      IntParam("vcpu.0.state", 1), ULLongParam("vcpu.0.time", 250'000'000), ULLongParam("vcpu.0.wait", 5),
      ULLongParam("vcpu.0.delay", 500'000'000), IntParam("vcpu.1.state", 0),
      UIntParam("net.count", 1), StringParam("net.0.name", "vnet0"),
      ULLongParam("net.0.rx.bytes", 90), ULLongParam("net.0.rx.pkts", 1), ULLongParam("net.0.rx.errs", 2),
      ULLongParam("net.0.rx.drop", 3), ULLongParam("net.0.tx.bytes", 70), ULLongParam("net.0.tx.pkts", 4),
      ULLongParam("net.0.tx.errs", 5), ULLongParam("net.0.tx.drop", 6),
      UIntParam("block.count", 2), StringParam("block.0.name", "vda"), StringParam("block.0.path", "/img/a \"b\""),
      UIntParam("block.0.backingIndex", 1), ULLongParam("block.0.rd.reqs", 1), ULLongParam("block.0.rd.bytes", 512),
      ULLongParam("block.0.rd.times", 441112), ULLongParam("block.0.wr.reqs", 2),
      ULLongParam("block.0.wr.bytes", 1024), ULLongParam("block.0.wr.times", 1'000'000'000),
      ULLongParam("block.0.fl.reqs", 3), ULLongParam("block.0.fl.times", 2'000'000),
      ULLongParam("block.0.allocation", 0), ULLongParam("block.0.capacity", 1048576),
      ULLongParam("block.0.physical", 4096),
      StringParam("block.1.name", "hdc"), ULLongParam("block.1.capacity", 0),
  };
}

// The samples of a scrape through the collector, the gather and the text encoder; with a scrape time-out,
// through the bounded scrape's worker.
std::string Exposition(FakeLibvirt& hv, const metrics::StatsRequest& request, const char* timeout = "") {
  const std::string uri = "qemu:///system";
  exporter::Registry sources;
  auto shared = std::shared_ptr<metrics::LibvirtApi>(std::shared_ptr<void>(), &hv);
  sources.Register(metrics::NewLibvirtdCollector([uri] { return uri; }, [request] { return request; }, shared));
  expo::Registry promReg;
  EXPECT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  return expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext(timeout)).body;
}

// Every family of the six groups: kinds, help texts, units (seconds from nanoseconds, bytes from KiB) and
// labels. A shut-off domain gives its state and no CPU usage sample.
TEST(DomainStats, EveryGroupsFamiliesInTheExposition) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", FullRecord(), false}, {"db", {IntParam("state.state", 5), IntParam("state.reason", 2)}, false}};
  hv.expected_flags = kNoWait;

  EXPECT_EQ(Exposition(hv, metrics::NewStatsRequest(Setting(
                               std::vector<std::string>{"state", "cpu", "balloon", "vcpu", "interface", "block"}, true))),
            R"(# HELP libvirt_domain_block_allocation_bytes Highest offset written in the block device's image, in bytes.
# TYPE libvirt_domain_block_allocation_bytes gauge
libvirt_domain_block_allocation_bytes{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 0
# HELP libvirt_domain_block_capacity_bytes Logical size of the block device, in bytes.
# TYPE libvirt_domain_block_capacity_bytes gauge
libvirt_domain_block_capacity_bytes{host="node1",source_file="",target_device="hdc",vm="web"} 0
libvirt_domain_block_capacity_bytes{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 1.048576e+06
# HELP libvirt_domain_block_flush_requests_total Flush requests to the block device, a count.
# TYPE libvirt_domain_block_flush_requests_total counter
libvirt_domain_block_flush_requests_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 3
# HELP libvirt_domain_block_flush_time_seconds_total Time spent flushing the block device, in seconds.
# TYPE libvirt_domain_block_flush_time_seconds_total counter
libvirt_domain_block_flush_time_seconds_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 0.002
# HELP libvirt_domain_block_physical_bytes Size of the block device's image on the host, in bytes.
# TYPE libvirt_domain_block_physical_bytes gauge
libvirt_domain_block_physical_bytes{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 4096
# HELP libvirt_domain_block_read_bytes_total Data read from the block device, in bytes.
# TYPE libvirt_domain_block_read_bytes_total counter
libvirt_domain_block_read_bytes_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 512
# HELP libvirt_domain_block_read_requests_total Read requests to the block device, a count.
# TYPE libvirt_domain_block_read_requests_total counter
libvirt_domain_block_read_requests_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 1
# HELP libvirt_domain_block_read_time_seconds_total Time spent reading from the block device, in seconds.
# TYPE libvirt_domain_block_read_time_seconds_total counter
libvirt_domain_block_read_time_seconds_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 0.000441112
# HELP libvirt_domain_block_write_bytes_total Data written to the block device, in bytes.
# TYPE libvirt_domain_block_write_bytes_total counter
libvirt_domain_block_write_bytes_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 1024
# HELP libvirt_domain_block_write_requests_total Write requests to the block device, a count.
# TYPE libvirt_domain_block_write_requests_total counter
libvirt_domain_block_write_requests_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 2
# HELP libvirt_domain_block_write_time_seconds_total Time spent writing to the block device, in seconds.
# TYPE libvirt_domain_block_write_time_seconds_total counter
libvirt_domain_block_write_time_seconds_total{host="node1",source_file="/img/a \"b\"",target_device="vda",vm="web"} 1
# HELP libvirt_domain_cpu_system_seconds_total System CPU time used by the domain, in seconds.
# TYPE libvirt_domain_cpu_system_seconds_total counter
libvirt_domain_cpu_system_seconds_total{host="node1",vm="web"} 1
# HELP libvirt_domain_cpu_time_seconds_total CPU time used by the domain, in seconds.
# TYPE libvirt_domain_cpu_time_seconds_total counter
libvirt_domain_cpu_time_seconds_total{host="node1",vm="web"} 2.5
# HELP libvirt_domain_cpu_user_seconds_total User CPU time used by the domain, in seconds.
# TYPE libvirt_domain_cpu_user_seconds_total counter
libvirt_domain_cpu_user_seconds_total{host="node1",vm="web"} 1.5
# HELP libvirt_domain_interface_receive_bytes_total Data received by the interface, in bytes.
# TYPE libvirt_domain_interface_receive_bytes_total counter
libvirt_domain_interface_receive_bytes_total{host="node1",target_device="vnet0",vm="web"} 90
# HELP libvirt_domain_interface_receive_drops_total Received packets the interface dropped, a count.
# TYPE libvirt_domain_interface_receive_drops_total counter
libvirt_domain_interface_receive_drops_total{host="node1",target_device="vnet0",vm="web"} 3
# HELP libvirt_domain_interface_receive_errors_total Receive errors of the interface, a count.
# TYPE libvirt_domain_interface_receive_errors_total counter
libvirt_domain_interface_receive_errors_total{host="node1",target_device="vnet0",vm="web"} 2
# HELP libvirt_domain_interface_receive_packets_total Packets received by the interface, a count.
# TYPE libvirt_domain_interface_receive_packets_total counter
libvirt_domain_interface_receive_packets_total{host="node1",target_device="vnet0",vm="web"} 1
# HELP libvirt_domain_interface_transmit_bytes_total Data sent by the interface, in bytes.
# TYPE libvirt_domain_interface_transmit_bytes_total counter
libvirt_domain_interface_transmit_bytes_total{host="node1",target_device="vnet0",vm="web"} 70
# HELP libvirt_domain_interface_transmit_drops_total Packets to send that the interface dropped, a count.
# TYPE libvirt_domain_interface_transmit_drops_total counter
libvirt_domain_interface_transmit_drops_total{host="node1",target_device="vnet0",vm="web"} 6
# HELP libvirt_domain_interface_transmit_errors_total Transmit errors of the interface, a count.
# TYPE libvirt_domain_interface_transmit_errors_total counter
libvirt_domain_interface_transmit_errors_total{host="node1",target_device="vnet0",vm="web"} 5
# HELP libvirt_domain_interface_transmit_packets_total Packets sent by the interface, a count.
# TYPE libvirt_domain_interface_transmit_packets_total counter
libvirt_domain_interface_transmit_packets_total{host="node1",target_device="vnet0",vm="web"} 4
# HELP libvirt_domain_memory_available_bytes Memory the guest sees, in bytes.
# TYPE libvirt_domain_memory_available_bytes gauge
libvirt_domain_memory_available_bytes{host="node1",vm="web"} 3.072e+07
# HELP libvirt_domain_memory_current_bytes Memory the balloon currently gives the domain, in bytes.
# TYPE libvirt_domain_memory_current_bytes gauge
libvirt_domain_memory_current_bytes{host="node1",vm="web"} 3.3554432e+07
# HELP libvirt_domain_memory_disk_caches_bytes Guest memory held by disk caches that can be reclaimed, in bytes.
# TYPE libvirt_domain_memory_disk_caches_bytes gauge
libvirt_domain_memory_disk_caches_bytes{host="node1",vm="web"} 524288
# HELP libvirt_domain_memory_major_faults_total Page faults of the guest that needed disk input, a count.
# TYPE libvirt_domain_memory_major_faults_total counter
libvirt_domain_memory_major_faults_total{host="node1",vm="web"} 3
# HELP libvirt_domain_memory_maximum_bytes Most memory the domain may have, in bytes.
# TYPE libvirt_domain_memory_maximum_bytes gauge
libvirt_domain_memory_maximum_bytes{host="node1",vm="web"} 6.7108864e+07
# HELP libvirt_domain_memory_minor_faults_total Page faults of the guest that needed no disk input, a count.
# TYPE libvirt_domain_memory_minor_faults_total counter
libvirt_domain_memory_minor_faults_total{host="node1",vm="web"} 300
# HELP libvirt_domain_memory_rss_bytes Resident memory of the domain's process on the host, in bytes.
# TYPE libvirt_domain_memory_rss_bytes gauge
libvirt_domain_memory_rss_bytes{host="node1",vm="web"} 4.096e+07
# HELP libvirt_domain_memory_swap_in_bytes_total Memory the guest swapped in, in bytes.
# TYPE libvirt_domain_memory_swap_in_bytes_total counter
libvirt_domain_memory_swap_in_bytes_total{host="node1",vm="web"} 4096
# HELP libvirt_domain_memory_swap_out_bytes_total Memory the guest swapped out, in bytes.
# TYPE libvirt_domain_memory_swap_out_bytes_total counter
libvirt_domain_memory_swap_out_bytes_total{host="node1",vm="web"} 8192
# HELP libvirt_domain_memory_unused_bytes Memory the guest leaves unused, in bytes.
# TYPE libvirt_domain_memory_unused_bytes gauge
libvirt_domain_memory_unused_bytes{host="node1",vm="web"} 1.048576e+06
# HELP libvirt_domain_memory_usable_bytes Memory the guest can use without swapping, in bytes.
# TYPE libvirt_domain_memory_usable_bytes gauge
libvirt_domain_memory_usable_bytes{host="node1",vm="web"} 2.048e+07
# HELP libvirt_domain_state State of the domain, libvirt's virDomainState number (no unit).
# TYPE libvirt_domain_state gauge
libvirt_domain_state{host="node1",vm="db"} 5
libvirt_domain_state{host="node1",vm="web"} 1
# HELP libvirt_domain_state_reason Reason for the domain's state, libvirt's number for it (no unit).
# TYPE libvirt_domain_state_reason gauge
libvirt_domain_state_reason{host="node1",vm="db"} 2
libvirt_domain_state_reason{host="node1",vm="web"} 1
# HELP libvirt_domain_vcpu_delay_seconds_total Time the vCPU spent in the host's run queue instead of running, in seconds.
# TYPE libvirt_domain_vcpu_delay_seconds_total counter
libvirt_domain_vcpu_delay_seconds_total{host="node1",vcpu="0",vm="web"} 0.5
# HELP libvirt_domain_vcpu_state State of the vCPU, libvirt's virVcpuState number (no unit).
# TYPE libvirt_domain_vcpu_state gauge
libvirt_domain_vcpu_state{host="node1",vcpu="0",vm="web"} 1
libvirt_domain_vcpu_state{host="node1",vcpu="1",vm="web"} 0
# HELP libvirt_domain_vcpu_time_seconds_total Time the vCPU ran, in seconds.
# TYPE libvirt_domain_vcpu_time_seconds_total counter
libvirt_domain_vcpu_time_seconds_total{host="node1",vcpu="0",vm="web"} 0.25
# HELP libvirt_domain_vcpu_wait_seconds_total Time the vCPU wanted to run but waited for the host, in seconds.
# TYPE libvirt_domain_vcpu_wait_seconds_total counter
libvirt_domain_vcpu_wait_seconds_total{host="node1",vcpu="0",vm="web"} 5e-09
# HELP libvirt_domain_vcpus_current Number of vCPUs online in the domain, a count.
# TYPE libvirt_domain_vcpus_current gauge
libvirt_domain_vcpus_current{host="node1",vm="web"} 1
# HELP libvirt_domain_vcpus_maximum Most vCPUs the domain may have online, a count.
# TYPE libvirt_domain_vcpus_maximum gauge
libvirt_domain_vcpus_maximum{host="node1",vm="web"} 2
# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.
# TYPE libvirtd_cpu_usage_seconds_total gauge
libvirtd_cpu_usage_seconds_total{host="node1",vm="web"} 1e+09
)");
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "name db", "free hostname",
                                    "free records", "close"));
  hv.ExpectAllReleased();
}

TEST(DomainStats, BoundedScrapeGivesTheSameSamples) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", FullRecord(), false}};
  const auto request = metrics::NewStatsRequest(
      Setting(std::vector<std::string>{"state", "cpu", "balloon", "vcpu", "interface", "block"}));
  const std::string inline_scrape = Exposition(hv, request);
  EXPECT_THAT(inline_scrape, ::testing::HasSubstr("libvirt_domain_block_physical_bytes{"));
  EXPECT_EQ(Exposition(hv, request, "30"), inline_scrape);
  hv.ExpectAllReleased();
}

// `stats: []` asks for the CPU group alone and gives what the default gives; shut-off domains are not
// even named, as without the setting.
TEST(DomainStats, NoGroupGivesTheDefaultExposition) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", FullRecord(), false}, {"db", {IntParam("state.state", 5)}, false}};
  hv.expected_stats = VIR_DOMAIN_STATS_CPU_TOTAL;

  EXPECT_EQ(Exposition(hv, metrics::NewStatsRequest(Setting(std::vector<std::string>{}))),
            "# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.\n"
            "# TYPE libvirtd_cpu_usage_seconds_total gauge\n"
            "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"web\"} 1e+09\n");
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "free hostname", "free records", "close"));
  hv.ExpectAllReleased();
}

// A running domain's record from a call without the CPU group.
std::vector<virTypedParameter> StateOnly(int state) { return {IntParam("state.state", state), IntParam("state.reason", 1)}; }

// With the figures from the control group: the CPU group's families and the CPU usage value come from one
// call per domain that is not shut off; a domain whose call fails keeps its other samples.
TEST(DomainStats, CgroupFiguresFeedTheCpuGroupAndTheUsage) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", StateOnly(1), false, CgroupParams(1'000'000'000)},
                {"db", StateOnly(5), false, {}, true},
                {"lost", StateOnly(3), false, {}, true}};
  hv.expected_stats = VIR_DOMAIN_STATS_STATE;

  EXPECT_EQ(Exposition(hv, metrics::NewStatsRequest(CgroupSetting(std::vector<std::string>{"cpu", "state"}))),
            R"(# HELP libvirt_domain_cpu_system_seconds_total System CPU time used by the domain, in seconds.
# TYPE libvirt_domain_cpu_system_seconds_total counter
libvirt_domain_cpu_system_seconds_total{host="node1",vm="web"} 1
# HELP libvirt_domain_cpu_time_seconds_total CPU time used by the domain, in seconds.
# TYPE libvirt_domain_cpu_time_seconds_total counter
libvirt_domain_cpu_time_seconds_total{host="node1",vm="web"} 1.000001
# HELP libvirt_domain_cpu_user_seconds_total User CPU time used by the domain, in seconds.
# TYPE libvirt_domain_cpu_user_seconds_total counter
libvirt_domain_cpu_user_seconds_total{host="node1",vm="web"} 1e-06
# HELP libvirt_domain_state State of the domain, libvirt's virDomainState number (no unit).
# TYPE libvirt_domain_state gauge
libvirt_domain_state{host="node1",vm="db"} 5
libvirt_domain_state{host="node1",vm="lost"} 3
libvirt_domain_state{host="node1",vm="web"} 1
# HELP libvirt_domain_state_reason Reason for the domain's state, libvirt's number for it (no unit).
# TYPE libvirt_domain_state_reason gauge
libvirt_domain_state_reason{host="node1",vm="db"} 1
libvirt_domain_state_reason{host="node1",vm="lost"} 1
libvirt_domain_state_reason{host="node1",vm="web"} 1
# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.
# TYPE libvirtd_cpu_usage_seconds_total gauge
libvirtd_cpu_usage_seconds_total{host="node1",vm="web"} 1e+09
)");
  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                          "DEBUG No CPU samples for domain lost: " +
                              FakeLibvirt::ErrorText("Requested operation is not valid: domain is not running")));
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "cpu stats web", "name db", "name lost",
                                    "cpu stats lost", "free hostname", "free records", "close"));
  hv.ExpectAllReleased();
}

// Without exported groups only domains that may be running are named, as without the setting; figures
// that lack the system time count 0, and a call that gives no figure gives no sample. The bounded scrape
// gives the same.
TEST(DomainStats, CgroupUsageAloneFollowsTheDefaultRules) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", StateOnly(1), false, CgroupParams(7)},
                {"db", StateOnly(5), false, {}, true},
                {"idle", StateOnly(3), false, {ULLongParam("cpu_time", 9)}},
                {"bare", StateOnly(1), false, {}}};
  hv.expected_stats = metrics::kAllStatsGroups & ~VIR_DOMAIN_STATS_CPU_TOTAL;
  const auto request = metrics::NewStatsRequest(CgroupSetting(std::nullopt));

  const std::string want =
      "# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.\n"
      "# TYPE libvirtd_cpu_usage_seconds_total gauge\n"
      "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"idle\"} 0\n"
      "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"web\"} 7\n";
  EXPECT_EQ(Exposition(hv, request), want);
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "cpu stats web", "name idle",
                                    "cpu stats idle", "name bare", "cpu stats bare", "free hostname", "free records",
                                    "close"));
  EXPECT_EQ(Exposition(hv, request, "30"), want);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                                       "INFO Connecting to libvirt URI: qemu:///system"));
  hv.ExpectAllReleased();
}

// The samples of one record as "family{label values} value".
std::vector<std::string> Emitted(const std::vector<virTypedParameter>& params, unsigned int groups) {
  std::vector<virTypedParameter> copy = params;
  const virDomainStatsRecord record{nullptr, copy.data(), static_cast<int>(copy.size())};
  std::vector<std::string> lines;
  metrics::EmitDomainStats(record, groups, "h", "vm", [&](metrics::StatSample sample) {
    std::string line(metrics::FamilyOf(sample.family).name);
    line += "{" + fmt::format("{}", fmt::join(sample.labels, ",")) + "} ";
    expo::AppendValue(sample.value, line);
    lines.push_back(line);
  });
  return lines;
}

TEST(DomainStats, OddRecordsSkipWhatTheyCannotGiveWithOneDebugLineEach) {
  struct Case {
    const char* name;
    std::vector<virTypedParameter> params;
    unsigned int groups;
    std::vector<std::string> samples;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"FieldOfAnotherTypeIsSkipped",
       {StringParam("balloon.current", "lots"), ULLongParam("balloon.maximum", 1), IntParam("balloon.rss", 2)},
       VIR_DOMAIN_STATS_BALLOON,
       {"libvirt_domain_memory_maximum_bytes{h,vm} 1024", "libvirt_domain_memory_rss_bytes{h,vm} 2048"},
       {"DEBUG Skipped libvirt_domain_memory_current_bytes of domain vm: field balloon.current is of type "
        "string, not a number"}},
      {"EveryNumericTypeCounts",
       {IntParam("state.state", -1), UIntParam("vcpu.current", 3), ULLongParam("vcpu.maximum", 0)},
       VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_VCPU,
       {"libvirt_domain_state{h,vm} -1", "libvirt_domain_vcpus_current{h,vm} 3",
        "libvirt_domain_vcpus_maximum{h,vm} 0"},
       {}},
      {"DeviceWithoutNameIsSkipped",
       {UIntParam("net.count", 2), ULLongParam("net.0.rx.bytes", 1), StringParam("net.1.name", "vnet1"),
        ULLongParam("net.1.rx.bytes", 2)},
       VIR_DOMAIN_STATS_INTERFACE,
       {"libvirt_domain_interface_receive_bytes_total{h,vm,vnet1} 2"},
       {"DEBUG Skipped interface device 0 of domain vm: field net.0.name is missing"}},
      {"DeviceNameOfAnotherTypeIsSkipped",
       {UIntParam("block.count", 1), ULLongParam("block.0.name", 7), ULLongParam("block.0.capacity", 1)},
       VIR_DOMAIN_STATS_BLOCK,
       {},
       {"DEBUG Skipped block device 0 of domain vm: field block.0.name is ullong"}},
      {"CountOfAnotherTypeGivesNoDevice",
       {StringParam("block.count", "1"), StringParam("block.0.name", "vda"), ULLongParam("block.0.capacity", 1)},
       VIR_DOMAIN_STATS_BLOCK,
       {},
       {"DEBUG Skipped the block devices of domain vm: field block.count is of type string, not a count"}},
      // A count far beyond the record's parameters walks no further than they go.
      {"WildCountStopsAtTheParameters",
       {ULLongParam("block.count", ~0ULL), StringParam("block.0.name", "vda"), ULLongParam("block.0.capacity", 1)},
       VIR_DOMAIN_STATS_BLOCK,
       {"libvirt_domain_block_capacity_bytes{h,vm,vda,} 1"},
       {"DEBUG Skipped block device 1 of domain vm: field block.1.name is missing",
        "DEBUG Skipped block device 2 of domain vm: field block.2.name is missing"}},
      {"AbsentFieldsAndGroupsNotAskedForGiveNothing",
       {IntParam("state.state", 1), ULLongParam("cpu.time", 1), UIntParam("vcpu.maximum", 1)},
       VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_INTERFACE | VIR_DOMAIN_STATS_VCPU,
       {"libvirt_domain_cpu_time_seconds_total{h,vm} 1e-09", "libvirt_domain_vcpus_maximum{h,vm} 1"},
       {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_THAT(Emitted(c.params, c.groups), ElementsAreArray(c.samples)) << c.name;
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.log)) << c.name;
  }
}

// The record's fields in any order, as a fake or a future libvirt may give them.
TEST(DomainStats, FindsFieldsInAnyOrder) {
  LogCapture log;
  const std::vector<virTypedParameter> params{
      ULLongParam("net.0.tx.bytes", 2), StringParam("net.0.name", "vnet0"), ULLongParam("net.0.rx.bytes", 1),
      UIntParam("net.count", 1)};
  EXPECT_THAT(Emitted(params, VIR_DOMAIN_STATS_INTERFACE),
              ElementsAre("libvirt_domain_interface_receive_bytes_total{h,vm,vnet0} 1",
                          "libvirt_domain_interface_transmit_bytes_total{h,vm,vnet0} 2"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// A domain whose name cannot be read gives no sample of any family; the others give theirs.
TEST(DomainStats, DomainWhoseNameFailsIsLeftOut) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"lost", {IntParam("state.state", 5)}, true}, {"db", {IntParam("state.state", 5)}, false}};
  hv.expected_stats = VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL;

  EXPECT_EQ(Exposition(hv, metrics::NewStatsRequest(Setting(std::vector<std::string>{"state"}))),
            "# HELP libvirt_domain_state State of the domain, libvirt's virDomainState number (no unit).\n"
            "# TYPE libvirt_domain_state gauge\n"
            "libvirt_domain_state{host=\"node1\",vm=\"db\"} 5\n");
  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                          "ERROR Failed to get domain UUID: " +
                              FakeLibvirt::ErrorText("Domain not found: no domain with matching uuid")));
  hv.ExpectAllReleased();
}

}  // namespace
}  // namespace corvane::testing
