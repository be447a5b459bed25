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
#include "metrics/scrape/libvirtd.hpp"
#include "metrics/scrape/pipeline.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// The flag word a plan carries when its setting turns nowait on; with nowait off the plan carries
// 0.
constexpr unsigned int kNoWait = VIR_CONNECT_GET_ALL_DOMAINS_STATS_NOWAIT;

// The optional matters: std::nullopt stands for a section without a stats list, for which the plan
// requests 63 and exports nothing, while an empty vector is a list with no groups, for which the
// plan requests just the cpu group, 2.
config::LibvirtSettings Setting(std::optional<std::vector<std::string>> stats, bool nowait = false) {
  return {.Present = true, .Stats = std::move(stats), .NoWait = nowait};
}

// Compares both the plan made from a setting and the sentence made from that plan, so a change to
// the masks or to the wording shows up here. Group names may repeat or come in any order: the plan
// holds them as a bit mask, and the sentence lists them in the order of their bits.
TEST(ScrapePlan, FollowsTheSetting) {
  struct Case {
    config::LibvirtSettings setting;
    // Listed as requested groups, call flags, exported groups. With a stats list, the requested
    // mask is the exported one plus the cpu group, since the usage family needs CPU figures even
    // when the group's own families are not exported.
    metrics::ScrapePlan want;
    std::string described;
  };
  // State is 1, cpu 2, balloon 4, vcpu 8, interface 16 and block 32, so the six together give 63.
  // The list block, state, block exports 1 + 32 = 33, the repeated name adding nothing, and
  // requests 33 + 2 = 35. The list cpu exports and requests 2. A request of 63 is described as all
  // groups requested.
  const Case cases[] = {
      {{},
       {63, 0, 0},
       "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait off"},
      {Setting(std::nullopt, true),
       {63, kNoWait, 0},
       "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait on"},
      {Setting(std::vector<std::string>{}),
       {2, 0, 0},
       "Domain statistics: exporting no statistics groups (only the cpu group requested from libvirt); nowait off"},
      {Setting(std::vector<std::string>{"block", "state", "block"}, true),
       {35, kNoWait, 33},
       "Domain statistics: exporting groups state, block (these and the cpu group requested from libvirt); "
       "nowait on"},
      {Setting(std::vector<std::string>{"cpu"}),
       {2, 0, 2},
       "Domain statistics: exporting groups cpu (these and the cpu group requested from libvirt); nowait off"},
      {Setting(std::vector<std::string>{"interface", "vcpu", "balloon", "cpu", "state", "block"}),
       {63, 0, 63},
       "Domain statistics: exporting groups state, cpu, balloon, vcpu, interface, block (all groups requested "
       "from libvirt); nowait off"},
      // The later groups' bits do not follow their names' order: libvirt's memory group lies between.
      {Setting(std::vector<std::string>{"dirtyrate", "iothread", "perf"}),
       {VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_PERF | VIR_DOMAIN_STATS_IOTHREAD | VIR_DOMAIN_STATS_DIRTYRATE, 0,
        VIR_DOMAIN_STATS_PERF | VIR_DOMAIN_STATS_IOTHREAD | VIR_DOMAIN_STATS_DIRTYRATE},
       "Domain statistics: exporting groups perf, iothread, dirtyrate (these and the cpu group requested from "
       "libvirt); nowait off"},
  };
  for (const Case& c : cases) {
    const auto request = metrics::NewScrapePlan(c.setting);
    EXPECT_EQ(request, c.want) << c.described;
    EXPECT_EQ(metrics::DescribeScrapePlan(request), c.described);
  }
}

// Like Setting, but the CPU figures come from the control groups, and the second choice is round
// sharing. NoWait stays at its default, which the descriptions below report as off.
config::LibvirtSettings CgroupSetting(std::optional<std::vector<std::string>> stats, bool share = false) {
  return {.Present = true, .Stats = std::move(stats), .CpuFrom = "cgroup", .ShareRounds = share};
}

// The CPU group leaves the call and the state group joins it; the description names the new settings only
// when they are set.
TEST(ScrapePlan, CgroupCpuAndSharedRoundsFollowTheSetting) {
  struct Case {
    config::LibvirtSettings setting;
    // Two booleans follow the three masks here: CPU figures from the control groups, then shared
    // rounds. The test above omits them, which leaves both at their defaults.
    metrics::ScrapePlan want;
    std::string described;
  };
  // The cpu bit, 2, leaves the request even if the group is exported, and the state bit, 1, is put
  // in. Without a stats list 63 - 2 = 61 remains, which holds state already. An empty list leaves
  // 1. The list cpu, block exports 2 + 32 = 34 and requests 34 - 2 + 1 = 33. The last case shares
  // rounds without the control groups, so the cpu group stays in the request.
  const Case cases[] = {
      {CgroupSetting(std::nullopt),
       {61, 0, 0, true, false},
       "Domain statistics: exporting no statistics groups (all groups but the cpu group requested from libvirt); "
       "nowait off; cpu from cgroup"},
      {CgroupSetting(std::vector<std::string>{}, true),
       {1, 0, 0, true, true},
       "Domain statistics: exporting no statistics groups (only the state group requested from libvirt); nowait "
       "off; cpu from cgroup; shared rounds on"},
      {CgroupSetting(std::vector<std::string>{"cpu", "block"}),
       {33, 0, 34, true, false},
       "Domain statistics: exporting groups cpu, block (these without the cpu group, and the state group "
       "requested from libvirt); nowait off; cpu from cgroup"},
      {{.Present = true, .Stats = std::vector<std::string>{}, .ShareRounds = true},
       {2, 0, 0, false, true},
       "Domain statistics: exporting no statistics groups (only the cpu group requested from libvirt); nowait "
       "off; shared rounds on"},
  };
  for (const Case& c : cases) {
    const auto request = metrics::NewScrapePlan(c.setting);
    EXPECT_EQ(request, c.want) << c.described;
    EXPECT_EQ(metrics::DescribeScrapePlan(request), c.described);
  }
}

// A running domain with every field that libvirt 9.0 gives for the six groups, a guest balloon driver
// included, two vCPUs, one interface and two disks, the second without a source file.
std::vector<virTypedParameter> FullRecord() {
  // The values show the conversions: cpu.time of 2'500'000'000 ns comes out as 2.5 s, and
  // balloon.current of 32768 KiB as 32768 * 1024 = 33554432 bytes. Fault counts and the last
  // update are not sizes and pass unchanged. vcpu.1 has nothing but a state, so it must appear in
  // the state family alone, and likewise block.1 in the capacity family. The quotes in
  // block.0.path make the encoder escape a label value. block.0.backingIndex has no family and
  // must leave no trace.
  return {
      IntParam("state.state", 1),
      IntParam("state.reason", 1),
      ULLongParam("cpu.time", 2'500'000'000),
      ULLongParam("cpu.user", 1'500'000'000),
      ULLongParam("cpu.system", 1'000'000'000),
      ULLongParam("cpu.haltpoll.success.time", 0),
      ULLongParam("balloon.current", 32768),
      ULLongParam("balloon.maximum", 65536),
      ULLongParam("balloon.swap_in", 4),
      ULLongParam("balloon.swap_out", 8),
      ULLongParam("balloon.major_fault", 3),
      ULLongParam("balloon.minor_fault", 300),
      ULLongParam("balloon.unused", 1024),
      ULLongParam("balloon.available", 30000),
      ULLongParam("balloon.usable", 20000),
      ULLongParam("balloon.last-update", 1700000000),
      ULLongParam("balloon.disk_caches", 512),
      ULLongParam("balloon.rss", 40000),
      UIntParam("vcpu.current", 1),
      UIntParam("vcpu.maximum", 2),
      IntParam("vcpu.0.state", 1),
      ULLongParam("vcpu.0.time", 250'000'000),
      ULLongParam("vcpu.0.wait", 5),
      ULLongParam("vcpu.0.delay", 500'000'000),
      IntParam("vcpu.1.state", 0),
      UIntParam("net.count", 1),
      StringParam("net.0.name", "vnet0"),
      ULLongParam("net.0.rx.bytes", 90),
      ULLongParam("net.0.rx.pkts", 1),
      ULLongParam("net.0.rx.errs", 2),
      ULLongParam("net.0.rx.drop", 3),
      ULLongParam("net.0.tx.bytes", 70),
      ULLongParam("net.0.tx.pkts", 4),
      ULLongParam("net.0.tx.errs", 5),
      ULLongParam("net.0.tx.drop", 6),
      UIntParam("block.count", 2),
      StringParam("block.0.name", "vda"),
      StringParam("block.0.path", "/img/a \"b\""),
      UIntParam("block.0.backingIndex", 1),
      ULLongParam("block.0.rd.reqs", 1),
      ULLongParam("block.0.rd.bytes", 512),
      ULLongParam("block.0.rd.times", 441112),
      ULLongParam("block.0.wr.reqs", 2),
      ULLongParam("block.0.wr.bytes", 1024),
      ULLongParam("block.0.wr.times", 1'000'000'000),
      ULLongParam("block.0.fl.reqs", 3),
      ULLongParam("block.0.fl.times", 2'000'000),
      ULLongParam("block.0.allocation", 0),
      ULLongParam("block.0.capacity", 1048576),
      ULLongParam("block.0.physical", 4096),
      StringParam("block.1.name", "hdc"),
      ULLongParam("block.1.capacity", 0),
  };
}

// The samples of a scrape through the collector, the gather and the text encoder; with a scrape time-out,
// through the bounded scrape's worker.
std::string Exposition(FakeLibvirt& hv, const metrics::ScrapePlan& request, const char* timeout = "") {
  const std::string uri = "qemu:///system";
  // Declared before promReg, which gets a pointer to it that owns nothing: locals are destroyed in
  // reverse order, so promReg goes first and does not outlive what it points to.
  exporter::Registry sources;
  // Built with the aliasing constructor on an empty owner, so the pointer has no control block and
  // does not delete hv, which belongs to the test. The test can thus read hv.calls after the
  // scrape, and hv has to live as long as the collector uses it.
  auto shared = std::shared_ptr<metrics::LibvirtApi>(std::shared_ptr<void>(), &hv);
  // Both callbacks capture by value, so the collector keeps no reference to this function's uri or
  // to the caller's request.
  sources.Register(metrics::NewLibvirtdCollector([uri] { return uri; }, [request] { return request; }, shared));
  expo::Registry promReg;
  // A registration that succeeds returns something that tests false, so a failure is reported here
  // and not just as an unexplained difference in the body. The exporter registry as a whole acts
  // as one collector of the exposition registry.
  EXPECT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  return expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext(timeout)).body;
}

// Every family of the six groups: kinds, help texts, units (seconds from nanoseconds, bytes from KiB) and
// labels. A shut-off domain gives its state and no CPU usage sample.
TEST(DomainStats, EveryGroupsFamiliesInTheExposition) {
  LogCapture log;
  FakeLibvirt hv;
  // web carries the full record; db reports state 5, shut off, with reason 2 and no other group,
  // so it has to appear in the two state families and nowhere else. The third member tells the
  // fake whether reading the domain's name fails.
  hv.domains = {{"web", FullRecord(), false}, {"db", {IntParam("state.state", 5), IntParam("state.reason", 2)}, false}};
  hv.expected_flags = kNoWait;

  // The whole body is compared, so an extra family or sample fails the test just as an absent one
  // does. Families are ordered by name and samples by label: the capacity of hdc, which has no
  // source file, precedes that of vda, and db precedes web although the fake lists web first.
  // Values from a million up and very small ones are printed with an exponent: 512 KiB is 524288,
  // 1024 KiB is 1.048576e+06 and 5 ns is 5e-09.
  EXPECT_EQ(
      Exposition(hv, metrics::NewScrapePlan(Setting(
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
# HELP libvirt_domain_cpu_haltpoll_success_seconds_total Time the domain's vCPUs spent halt-polling with a wake-up, in seconds.
# TYPE libvirt_domain_cpu_haltpoll_success_seconds_total counter
libvirt_domain_cpu_haltpoll_success_seconds_total{host="node1",vm="web"} 0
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
# HELP libvirt_domain_memory_last_update_timestamp_seconds When the guest last updated its memory statistics, in seconds since the epoch.
# TYPE libvirt_domain_memory_last_update_timestamp_seconds gauge
libvirt_domain_memory_last_update_timestamp_seconds{host="node1",vm="web"} 1.7e+09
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
  // One statistics call serves both domains, and the host name is read once. db is named although
  // it is shut off, because the state group is exported and its samples need the label. The host
  // name and the records are released before the connection is closed.
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "name db", "free hostname", "free records",
                                    "close"));
  hv.ExpectAllReleased();
}

// Holds the two scrape paths to the same result: the inline path and the bounded one's worker have
// to turn one record into the same text. Fake and plan are shared, so a difference points to the
// path taken.
TEST(DomainStats, BoundedScrapeGivesTheSameSamples) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", FullRecord(), false}};
  const auto request = metrics::NewScrapePlan(
      Setting(std::vector<std::string>{"state", "cpu", "balloon", "vcpu", "interface", "block"}));
  const std::string inline_scrape = Exposition(hv, request);
  // Makes sure the first body holds real samples; without this, two empty bodies would compare
  // equal below and the test would pass having shown nothing.
  EXPECT_THAT(inline_scrape, ::testing::HasSubstr("libvirt_domain_block_physical_bytes{"));
  EXPECT_EQ(Exposition(hv, request, "30"), inline_scrape);
  hv.ExpectAllReleased();
}

// `stats: []` asks for the CPU group alone and gives what the default gives; shut-off domains are not
// even named, as without the setting.
TEST(DomainStats, NoGroupGivesTheDefaultExposition) {
  LogCapture log;
  FakeLibvirt hv;
  // web is given the fields of six groups although the plan requests the cpu group alone; with an
  // exported mask of 0, none of the groups' families may appear.
  hv.domains = {{"web", FullRecord(), false}, {"db", {IntParam("state.state", 5)}, false}};
  hv.expected_stats = VIR_DOMAIN_STATS_CPU_TOTAL;

  EXPECT_EQ(Exposition(hv, metrics::NewScrapePlan(Setting(std::vector<std::string>{}))),
            "# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.\n"
            "# TYPE libvirtd_cpu_usage_seconds_total gauge\n"
            "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"web\"} 1e+09\n");
  // db is not named: a domain that can give no sample costs no name lookup. If that rule were
  // lost, "name db" would follow "name web", as it does in the test that exports the state group.
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "free hostname", "free records", "close"));
  hv.ExpectAllReleased();
}

// A running domain's record from a call without the CPU group.
std::vector<virTypedParameter> StateOnly(int state) {
  // The reason is fixed at 1 and callers vary the state. In libvirt's virDomainState 1 is running,
  // 3 paused and 5 shut off, and this number decides in the tests below whether a domain's control
  // group figures are asked for.
  return {IntParam("state.state", state), IntParam("state.reason", 1)};
}

// With the figures from the control group: the CPU group's families and the CPU usage value come from one
// call per domain that is not shut off; a domain whose call fails keeps its other samples.
TEST(DomainStats, CgroupFiguresFeedTheCpuGroupAndTheUsage) {
  LogCapture log;
  FakeLibvirt hv;
  // The two members after the name flag belong to the control group call: the parameters it
  // returns, and whether it fails. lost is paused, so its call is made and fails. db's call would
  // fail too, but db is shut off, so the call must not be made; the log and the call list below
  // would show it.
  hv.domains = {{"web", StateOnly(1), false, CgroupParams(1'000'000'000)},
                {"db", StateOnly(5), false, {}, true},
                {"lost", StateOnly(3), false, {}, true}};
  // The exported groups are cpu and state, 2 + 1 = 3. Without the cpu bit 1 is left, so the
  // statistics call brings no CPU figures and the CPU families have to be filled from the other
  // call.
  hv.expected_stats = VIR_DOMAIN_STATS_STATE;

  // The figures are nanoseconds: the system time of 1'000'000'000 becomes 1 s, the user time of
  // 1000 becomes 1e-06 s, and the total of 1'000'001'000 becomes 1.000001 s. db and lost appear in
  // both state families and in no CPU family, for different reasons: one is shut off, the other's
  // call failed.
  EXPECT_EQ(Exposition(hv, metrics::NewScrapePlan(CgroupSetting(std::vector<std::string>{"cpu", "state"}))),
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
  // There is one debug line for lost and none for db, which shows that a shut-off domain is passed
  // over before the call and not after a failure.
  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                          "DEBUG No CPU samples for domain lost: " +
                              FakeLibvirt::ErrorText("Requested operation is not valid: domain is not running")));
  // A domain's name is read first, then its control group figures, and then the next domain
  // follows, all while the records are still held. No "cpu stats db" stands between "name db" and
  // "name lost".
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
  // Four rules in one list. web has a system time of 7 and gives 7. db is shut off and is passed
  // over. idle is paused and returns cpu_time without a system time, which counts as 0. bare is
  // running but returns nothing, so it gives no sample: an empty answer is not a zero.
  hv.domains = {{"web", StateOnly(1), false, CgroupParams(7)},
                {"db", StateOnly(5), false, {}, true},
                {"idle", StateOnly(3), false, {ULLongParam("cpu_time", 9)}},
                {"bare", StateOnly(1), false, {}}};
  // Without a stats list all groups are requested, and the control group source takes out the cpu
  // bit: 63 - 2 = 61. The state bit is among the 61, so shut-off domains can be told from the
  // rest.
  hv.expected_stats = metrics::kAllStatsGroups & ~VIR_DOMAIN_STATS_CPU_TOTAL;
  const auto request = metrics::NewScrapePlan(CgroupSetting(std::nullopt));

  const std::string want =
      "# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.\n"
      "# TYPE libvirtd_cpu_usage_seconds_total gauge\n"
      "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"idle\"} 0\n"
      "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"web\"} 7\n";
  EXPECT_EQ(Exposition(hv, request), want);
  // Checked before the second scrape, which uses the same fake. db is not named, in contrast to
  // the test above, because no state sample needs its name. bare is named and asked before it
  // turns out to have no figure.
  EXPECT_THAT(hv.calls,
              ElementsAre("open", "stats", "hostname", "name web", "cpu stats web", "name idle", "cpu stats idle",
                          "name bare", "cpu stats bare", "free hostname", "free records", "close"));
  EXPECT_EQ(Exposition(hv, request, "30"), want);
  // One connection message per scrape. idle and bare leave no debug line, since absent figures are
  // not treated as a failed call.
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                                       "INFO Connecting to libvirt URI: qemu:///system"));
  hv.ExpectAllReleased();
}

// The fields libvirt 9.0 gives for the later groups and the later fields of the earlier ones: three perf
// events enabled, two I/O threads whose ids are 1 and 3, a finished dirty-rate calculation; a balloon
// driver with huge-page figures, a vCPU that tells whether it is halted, a disk with a write threshold.
std::vector<virTypedParameter> LaterFieldsRecord() {
  // The I/O thread ids are 1 and 3 with a count of 2, so a reader that walked from 0 to count - 1
  // would lose thread 3; the ids have to come from the field names. The threshold is 1 << 20 =
  // 1048576 bytes. The two vCPUs differ in their halted value, so both true and false are seen.
  return {
      IntParam("state.state", 1),
      ULLongParam("cpu.time", 3'000'000'000),
      ULLongParam("cpu.system", 1),
      ULLongParam("cpu.haltpoll.success.time", 1'500'000'000),
      ULLongParam("cpu.haltpoll.fail.time", 250'000'000),
      ULLongParam("balloon.hugetlb_pgalloc", 12),
      ULLongParam("balloon.hugetlb_pgfail", 2),
      UIntParam("vcpu.current", 2),
      UIntParam("vcpu.maximum", 2),
      IntParam("vcpu.0.state", 1),
      BooleanParam("vcpu.0.halted", true),
      IntParam("vcpu.1.state", 1),
      BooleanParam("vcpu.1.halted", false),
      UIntParam("block.count", 1),
      StringParam("block.0.name", "vda"),
      ULLongParam("block.0.threshold", 1 << 20),
      ULLongParam("perf.cpu_clock", 58'843'196),
      ULLongParam("perf.task_clock", 59'064'905),
      ULLongParam("perf.page_faults", 21),
      UIntParam("iothread.count", 2),
      ULLongParam("iothread.1.poll-max-ns", 32768),
      UIntParam("iothread.1.poll-grow", 0),
      UIntParam("iothread.1.poll-shrink", 0),
      ULLongParam("iothread.3.poll-max-ns", 0),
      UIntParam("iothread.3.poll-grow", 2),
      UIntParam("iothread.3.poll-shrink", 4),
      IntParam("dirtyrate.calc_status", 2),
      LLongParam("dirtyrate.calc_start_time", 13697),
      IntParam("dirtyrate.calc_period", 1),
      StringParam("dirtyrate.calc_mode", "page-sampling"),
      LLongParam("dirtyrate.megabytes_per_second", 3),
  };
}

// The later groups' families and the later fields of the earlier groups: a perf event's name in the
// `event` label, an I/O thread's id in the `iothread` label, MiB per second as bytes per second, a
// boolean as 0 or 1.
TEST(DomainStats, LaterGroupsAndFieldsInTheExposition) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", LaterFieldsRecord(), false}};
  // State and interface are not in the list below, so their bits stay out. The cpu bit would be
  // set even if the list left cpu out.
  hv.expected_stats = VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_BALLOON | VIR_DOMAIN_STATS_VCPU |
                      VIR_DOMAIN_STATS_BLOCK | VIR_DOMAIN_STATS_PERF | VIR_DOMAIN_STATS_IOTHREAD |
                      VIR_DOMAIN_STATS_DIRTYRATE;
  const auto request = metrics::NewScrapePlan(
      Setting(std::vector<std::string>{"cpu", "balloon", "vcpu", "block", "perf", "iothread", "dirtyrate"}));

  const std::string exposition = Exposition(hv, request);
  // Looks for a stretch of text instead of comparing the whole body. A stretch that spans several
  // families also pins their order and that nothing stands between them, and the line break at its
  // end keeps a value from matching the beginning of a longer one.
  const auto has = [&](const std::string& text) { EXPECT_THAT(exposition, ::testing::HasSubstr(text)); };
  // Perf events are split by unit. cpu_clock and task_clock count nanoseconds and go to the
  // seconds family: 58'843'196 ns is 0.058843196 s. page_faults is a plain count and keeps its 21.
  // The label takes the part of the field name after "perf.".
  has(R"(# HELP libvirt_domain_perf_clock_seconds_total Time counted by the domain's clock perf events, in seconds.
# TYPE libvirt_domain_perf_clock_seconds_total counter
libvirt_domain_perf_clock_seconds_total{event="cpu_clock",host="node1",vm="web"} 0.058843196
libvirt_domain_perf_clock_seconds_total{event="task_clock",host="node1",vm="web"} 0.059064905
# HELP libvirt_domain_perf_events_total Hardware and software events counted for the domain, a count.
# TYPE libvirt_domain_perf_events_total counter
libvirt_domain_perf_events_total{event="page_faults",host="node1",vm="web"} 21
)");
  // Of the three polling fields, poll-max-ns alone is converted: 32768 ns is 3.2768e-05 s. Zeros
  // are exported and not left out, because 0 has a meaning of its own in these families, as their
  // help texts say.
  has(R"(# HELP libvirt_domain_iothread_poll_grow Factor by which the I/O thread's polling time grows, a ratio; 0: QEMU's default.
# TYPE libvirt_domain_iothread_poll_grow gauge
libvirt_domain_iothread_poll_grow{host="node1",iothread="1",vm="web"} 0
libvirt_domain_iothread_poll_grow{host="node1",iothread="3",vm="web"} 2
# HELP libvirt_domain_iothread_poll_max_seconds Longest time the I/O thread polls before it sleeps, in seconds; 0: it does not poll.
# TYPE libvirt_domain_iothread_poll_max_seconds gauge
libvirt_domain_iothread_poll_max_seconds{host="node1",iothread="1",vm="web"} 3.2768e-05
libvirt_domain_iothread_poll_max_seconds{host="node1",iothread="3",vm="web"} 0
# HELP libvirt_domain_iothread_poll_shrink Divisor by which the I/O thread's polling time shrinks, a ratio; 0: QEMU's default.
# TYPE libvirt_domain_iothread_poll_shrink gauge
libvirt_domain_iothread_poll_shrink{host="node1",iothread="1",vm="web"} 0
libvirt_domain_iothread_poll_shrink{host="node1",iothread="3",vm="web"} 4
)");
  // The rate of 3 MiB per second is 3 * 1048576 = 3145728 bytes per second. The start time of
  // 13697 and the period of 1 are in seconds already and pass unchanged.
  has(R"(# HELP libvirt_domain_dirtyrate_bytes_per_second Memory the domain dirtied, by the last calculation, in bytes per second.
# TYPE libvirt_domain_dirtyrate_bytes_per_second gauge
libvirt_domain_dirtyrate_bytes_per_second{host="node1",vm="web"} 3.145728e+06
# HELP libvirt_domain_dirtyrate_calc_period_seconds How long the last dirty-rate calculation measured, in seconds.
# TYPE libvirt_domain_dirtyrate_calc_period_seconds gauge
libvirt_domain_dirtyrate_calc_period_seconds{host="node1",vm="web"} 1
# HELP libvirt_domain_dirtyrate_calc_start_timestamp_seconds When the last dirty-rate calculation started, in seconds since the host booted.
# TYPE libvirt_domain_dirtyrate_calc_start_timestamp_seconds gauge
libvirt_domain_dirtyrate_calc_start_timestamp_seconds{host="node1",vm="web"} 13697
# HELP libvirt_domain_dirtyrate_calc_status State of the last dirty-rate calculation, libvirt's virDomainDirtyRateStatus number (no unit).
# TYPE libvirt_domain_dirtyrate_calc_status gauge
libvirt_domain_dirtyrate_calc_status{host="node1",vm="web"} 2
)");
  has(R"(# HELP libvirt_domain_cpu_haltpoll_fail_seconds_total Time the domain's vCPUs spent halt-polling without a wake-up, in seconds.
# TYPE libvirt_domain_cpu_haltpoll_fail_seconds_total counter
libvirt_domain_cpu_haltpoll_fail_seconds_total{host="node1",vm="web"} 0.25
# HELP libvirt_domain_cpu_haltpoll_success_seconds_total Time the domain's vCPUs spent halt-polling with a wake-up, in seconds.
# TYPE libvirt_domain_cpu_haltpoll_success_seconds_total counter
libvirt_domain_cpu_haltpoll_success_seconds_total{host="node1",vm="web"} 1.5
)");
  // The failures family comes first because an underscore sorts before the letter s. Unlike the
  // balloon's sizes, these two fields are counts and are not multiplied by 1024.
  has(R"(# HELP libvirt_domain_memory_hugetlb_page_allocation_failures_total Huge page allocations through the balloon that failed in the guest, a count.
# TYPE libvirt_domain_memory_hugetlb_page_allocation_failures_total counter
libvirt_domain_memory_hugetlb_page_allocation_failures_total{host="node1",vm="web"} 2
# HELP libvirt_domain_memory_hugetlb_page_allocations_total Huge pages the guest allocated through the balloon, a count.
# TYPE libvirt_domain_memory_hugetlb_page_allocations_total counter
libvirt_domain_memory_hugetlb_page_allocations_total{host="node1",vm="web"} 12
)");
  has(R"(# HELP libvirt_domain_vcpu_halted Whether the vCPU is halted: 1 if it is, else 0.
# TYPE libvirt_domain_vcpu_halted gauge
libvirt_domain_vcpu_halted{host="node1",vcpu="0",vm="web"} 1
libvirt_domain_vcpu_halted{host="node1",vcpu="1",vm="web"} 0
)");
  // The record has no block.0.path; the disk is exported all the same, with nothing in its
  // source_file label.
  has(R"(# HELP libvirt_domain_block_threshold_bytes Write offset of the block device past which libvirt raises its threshold event, in bytes.
# TYPE libvirt_domain_block_threshold_bytes gauge
libvirt_domain_block_threshold_bytes{host="node1",source_file="",target_device="vda",vm="web"} 1.048576e+06
)");
  // Events not enabled, and the calculation's mode, which is a text, give nothing.
  EXPECT_THAT(exposition, Not(::testing::HasSubstr("cpu_cycles")));
  EXPECT_THAT(exposition, Not(::testing::HasSubstr("page-sampling")));
  // calc_mode leaves no debug line either. It is a text without a family, whereas a text in a
  // field that has a family is reported, as the case FieldOfAnotherTypeIsSkipped shows.
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
  hv.ExpectAllReleased();
}

// Leaves the stats list out, so no statistics group is exported and the domains contribute just
// their CPU usage beside the pools. The tests below pass "stats" or "cgroup", which covers pools
// with either source of the CPU figures.
config::LibvirtSettings PoolSetting(std::string cpu_from) {
  config::LibvirtSettings setting{.Present = true, .Stats = std::nullopt, .CpuFrom = std::move(cpu_from)};
  setting.StoragePools = true;
  return setting;
}

// Every storage pool's figures follow the domains' samples on the same connection, in the inline and the
// bounded scrape alike; a pool whose figures cannot be had (removed meanwhile) is left out.
TEST(StoragePools, EveryPoolsFiguresFollowTheDomains) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {{"web", CpuParams(7), false}};
  // The four figures are state, capacity, allocation and available, the member order of libvirt's
  // virStoragePoolInfo. images has 10 GiB, 4 GiB of them taken and 6 GiB left, already in bytes,
  // so nothing is converted. The flag on gone makes its info call fail; as gone stands between the
  // other two, a loop that stopped there would lose iso.
  hv.pools = {{"images", {VIR_STORAGE_POOL_RUNNING, 10'737'418'240, 4'294'967'296, 6'442'450'944}},
              {"gone", {}, true},
              {"iso", {VIR_STORAGE_POOL_INACTIVE, 0, 0, 0}}};
  const auto request = metrics::NewScrapePlan(PoolSetting("stats"));
  // The switch is a flag of its own in the plan, outside the group masks: the statistics request
  // stays at all groups, and the description gains a clause at its end.
  EXPECT_TRUE(request.storage_pools);
  EXPECT_EQ(metrics::DescribeScrapePlan(request),
            "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait off; "
            "storage pools on");

  // An inactive pool is not a failed one: iso gives four samples, state 0 and three zero sizes,
  // whereas gone gives none in the four families. images has state 2, the number behind
  // VIR_STORAGE_POOL_RUNNING.
  const std::string want = R"(# HELP libvirt_storage_pool_allocation_bytes Storage the pool's volumes take up, in bytes.
# TYPE libvirt_storage_pool_allocation_bytes gauge
libvirt_storage_pool_allocation_bytes{host="node1",pool="images"} 4.294967296e+09
libvirt_storage_pool_allocation_bytes{host="node1",pool="iso"} 0
# HELP libvirt_storage_pool_available_bytes Storage left for new volumes in the pool, in bytes.
# TYPE libvirt_storage_pool_available_bytes gauge
libvirt_storage_pool_available_bytes{host="node1",pool="images"} 6.442450944e+09
libvirt_storage_pool_available_bytes{host="node1",pool="iso"} 0
# HELP libvirt_storage_pool_capacity_bytes Logical size of the storage pool, in bytes.
# TYPE libvirt_storage_pool_capacity_bytes gauge
libvirt_storage_pool_capacity_bytes{host="node1",pool="images"} 1.073741824e+10
libvirt_storage_pool_capacity_bytes{host="node1",pool="iso"} 0
# HELP libvirt_storage_pool_state State of the storage pool, libvirt's virStoragePoolState number (no unit).
# TYPE libvirt_storage_pool_state gauge
libvirt_storage_pool_state{host="node1",pool="images"} 2
libvirt_storage_pool_state{host="node1",pool="iso"} 0
# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.
# TYPE libvirtd_cpu_usage_seconds_total gauge
libvirtd_cpu_usage_seconds_total{host="node1",vm="web"} 7
)";
  EXPECT_EQ(Exposition(hv, request), want);
  // The pools are listed after the last domain, on the connection that is still open. The pool
  // list is released once its pools have been read, and the host name after it, since the pool
  // samples carry the host as a label too.
  EXPECT_THAT(hv.calls,
              ElementsAre("open", "stats", "hostname", "name web", "pools", "pool info images", "pool info gone",
                          "pool info iso", "free pools", "free hostname", "free records", "close"));
  EXPECT_EQ(Exposition(hv, request, "30"), want);
  // Built once and expected twice, because the inline and the bounded scrape both meet the failing
  // pool and each reports it once.
  const std::string skipped = "DEBUG Skipped storage pool gone: " +
                              FakeLibvirt::ErrorText("Storage pool not found: no storage pool with matching uuid");
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system", skipped,
                                       "INFO Connecting to libvirt URI: qemu:///system", skipped));
  hv.ExpectAllReleased();
}

// A listing that fails costs the pools' samples only; with the CPU figures from the control groups too.
TEST(StoragePools, FailedListingCostsThePoolsOnly) {
  LogCapture log;
  FakeLibvirt hv;
  // Makes the listing itself fail, as opposed to the info call of one pool in the test above.
  // There are then no pools to go through, and the scrape carries on with what the domains gave.
  hv.list_pools_fails = true;
  hv.expected_stats = metrics::kAllStatsGroups & ~VIR_DOMAIN_STATS_CPU_TOTAL;
  hv.domains = {{"web", StateOnly(1), false, CgroupParams(7)}};
  // The usage sample keeps its value of 7. The pool families print nothing, not even a help text,
  // so a family without samples leaves no trace in the body.
  EXPECT_EQ(Exposition(hv, metrics::NewScrapePlan(PoolSetting("cgroup"))),
            "# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.\n"
            "# TYPE libvirtd_cpu_usage_seconds_total gauge\n"
            "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"web\"} 7\n");
  // A failed listing is logged as an error, a single pool that fails at debug level.
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                                       "ERROR Failed to list storage pools: " +
                                           FakeLibvirt::ErrorText("internal error: storage driver unavailable")));
  hv.ExpectAllReleased();
}

// The samples of one record as "family{label values} value".
std::vector<std::string> Emitted(const std::vector<virTypedParameter>& params, unsigned int groups) {
  // libvirt's record struct points to non-const parameters, so the const input is copied to get a
  // mutable array. The copy has to stay alive until EmitDomainStats returns, as the record merely
  // points into it. String values are copied as pointers, not as text.
  std::vector<virTypedParameter> copy = params;
  const virDomainStatsRecord record{nullptr, copy.data(), static_cast<int>(copy.size())};
  std::vector<std::string> lines;
  // The lines keep the order in which the callback is called; nothing is sorted as in the
  // exposition. Host and domain name are passed in, so the record's domain pointer can be null.
  // Label values are joined without their names: a disk vda without a path reads "h,vm,vda,", the
  // last comma standing before the empty source file.
  metrics::EmitDomainStats(record, groups, "h", "vm", [&](metrics::StatSample sample) {
    std::string line(metrics::FamilyOf(sample.family).name);
    line += "{" + fmt::format("{}", fmt::join(sample.labels, ",")) + "} ";
    expo::AppendValue(sample.value, line);
    lines.push_back(line);
  });
  return lines;
}

// Feeds hand-made records straight to the emitter, past the fake hypervisor. What a record lacks
// or holds in an unfit type costs the sample or device concerned, and the rest is still emitted.
// An unfit type or a device without a name is reported, while a plain field that is absent is not.
TEST(DomainStats, OddRecordsSkipWhatTheyCannotGiveWithOneDebugLineEach) {
  struct Case {
    const char* name;
    std::vector<virTypedParameter> params;
    unsigned int groups;
    std::vector<std::string> samples;
    std::vector<std::string> log;
  };
  // Balloon sizes are KiB in whatever integer type they come, so an unsigned long long 1 gives
  // 1024 and an int 2 gives 2048. In the wild-count case the record has three parameters, so
  // devices 0, 1 and 2 are tried and the walk ends there. In the I/O thread case the count of 9 is
  // not used, and the threads come out in the record's order, 7 before 2. In the last case the
  // interface group has no count, which gives neither a device nor a debug line.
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
      // Only fields "iothread.<id>.<field>" name an I/O thread.
      {"IothreadIdsComeFromWellFormedFields",
       {UIntParam("iothread.count", 9), ULLongParam("iothread.x.poll-max-ns", 1), ULLongParam("iothread.7", 2),
        ULLongParam("iothread.7.poll-grow", 3), ULLongParam("iothread..poll-grow", 4),
        ULLongParam("iothreads.2.poll-grow", 5), ULLongParam("iothread.2.poll-grow", 6)},
       VIR_DOMAIN_STATS_IOTHREAD,
       {"libvirt_domain_iothread_poll_grow{h,vm,7} 3", "libvirt_domain_iothread_poll_grow{h,vm,2} 6"},
       {}},
      {"AbsentFieldsAndGroupsNotAskedForGiveNothing",
       {IntParam("state.state", 1), ULLongParam("cpu.time", 1), UIntParam("vcpu.maximum", 1)},
       VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_INTERFACE | VIR_DOMAIN_STATS_VCPU,
       {"libvirt_domain_cpu_time_seconds_total{h,vm} 1e-09", "libvirt_domain_vcpus_maximum{h,vm} 1"},
       {}},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps one case's debug lines from counting against the next.
    LogCapture log;
    // Has to run before the log is compared, because the call to Emitted is what fills it. Both
    // comparisons respect order, and an empty list demands that nothing came out.
    EXPECT_THAT(Emitted(c.params, c.groups), ElementsAreArray(c.samples)) << c.name;
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.log)) << c.name;
  }
}

// The record's fields in any order, as a fake or a future libvirt may give them.
TEST(DomainStats, FindsFieldsInAnyOrder) {
  LogCapture log;
  // The device's counters stand on both sides of its name, and the count of devices comes last.
  // Fields therefore have to be looked up by name: a single pass from front to back would reach
  // net.0.tx.bytes knowing neither the name nor the count.
  const std::vector<virTypedParameter> params{ULLongParam("net.0.tx.bytes", 2), StringParam("net.0.name", "vnet0"),
                                              ULLongParam("net.0.rx.bytes", 1), UIntParam("net.count", 1)};
  // The samples come in the emitter's own order, receive before transmit, although the record has
  // tx first.
  EXPECT_THAT(Emitted(params, VIR_DOMAIN_STATS_INTERFACE),
              ElementsAre("libvirt_domain_interface_receive_bytes_total{h,vm,vnet0} 1",
                          "libvirt_domain_interface_transmit_bytes_total{h,vm,vnet0} 2"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// A domain whose name cannot be read gives no sample of any family; the others give theirs.
TEST(DomainStats, DomainWhoseNameFailsIsLeftOut) {
  LogCapture log;
  FakeLibvirt hv;
  // Both domains are shut off and have the same record; the third member makes the name lookup of
  // lost fail. lost comes first, so db's sample also shows that the loop goes on after the
  // failure.
  hv.domains = {{"lost", {IntParam("state.state", 5)}, true}, {"db", {IntParam("state.state", 5)}, false}};
  hv.expected_stats = VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL;

  // The usage family is absent because neither domain has a usage sample to give. Nothing stands
  // in for lost, since without a name there is no vm label to tell its samples from another
  // domain's.
  EXPECT_EQ(Exposition(hv, metrics::NewScrapePlan(Setting(std::vector<std::string>{"state"}))),
            "# HELP libvirt_domain_state State of the domain, libvirt's virDomainState number (no unit).\n"
            "# TYPE libvirt_domain_state gauge\n"
            "libvirt_domain_state{host=\"node1\",vm=\"db\"} 5\n");
  // A name that cannot be read is logged as an error, once for the domain.
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system",
                                       "ERROR Failed to get domain UUID: " +
                                           FakeLibvirt::ErrorText("Domain not found: no domain with matching uuid")));
  hv.ExpectAllReleased();
}

}  // namespace
}  // namespace corvane::testing
