// A real Prometheus stores the info families of corvane's domain descriptions beside the statistics, and
// the block join the README shows gives each running domain's disks their description's labels.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hypervisor/virsh.hpp"
#include "support/corvane.hpp"
#include "support/poll.hpp"
#include "support/prometheus_server.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInfoConfig =
    "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n  info: [domain, block, interface]\n";

constexpr const char* kBlockJoin =
    R"(libvirt_domain_block_read_bytes_total{job="corvane"} * on (host, vm, target_device) )"
    R"(group_left(device, disk_type, bus) libvirt_domain_block_info{job="corvane"})";

// (vm, target, device, type) of every disk of the running domains, as `virsh domblklist --details` lists them.
using Disk = std::tuple<std::string, std::string, std::string, std::string>;

std::set<Disk> RunningDisks() {
  std::set<Disk> disks;
  for (const std::string& vm : RunningDomains()) {
    std::istringstream rows(Virsh("domblklist --details " + vm));
    for (std::string row; std::getline(rows, row);) {
      std::istringstream fields(row);
      std::string type, device, target;
      if (fields >> type >> device >> target && type != "Type" && type.find('-') == std::string::npos) {
        disks.insert({vm, target, device, type});
      }
    }
  }
  return disks;
}

std::set<Disk> JoinedDisks(const std::vector<Series>& series) {
  std::set<Disk> disks;
  for (const Series& s : series) {
    disks.insert({s.Label("vm"), s.Label("target_device"), s.Label("device"), s.Label("disk_type")});
  }
  return disks;
}

TEST(PrometheusStoresTheInfoFamilies, BlockJoinGivesEveryRunningDiskItsDescriptionLabels) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  const Corvane corvane(CorvaneOptions{.extra_config = kInfoConfig, .level = "info", .libvirt_uri = kSystemUri});
  const PrometheusServer server({{"corvane", corvane.port()}}, {});
  ASSERT_FALSE(WaitForSeries(server, R"(up{job="corvane"} == 1)", 60s).empty()) << server.Log();

  for (const char* family : {"libvirt_domain_info", "libvirt_domain_block_info", "libvirt_domain_interface_info"}) {
    SCOPED_TRACE(family);
    const auto series = WaitForSeries(server, std::string(family) + R"({job="corvane"})", 30s);
    ASSERT_FALSE(series.empty()) << server.Log();
    for (const Series& s : series) EXPECT_EQ(s.value, 1);
  }

  // Other suites start and stop domains of their own: compare once Prometheus has caught up with virsh.
  std::set<Disk> expected;
  std::vector<Series> joined;
  Eventually(
      [&] {
        expected = RunningDisks();
        joined = server.Query(kBlockJoin);
        return JoinedDisks(joined) == expected;
      },
      30s, 200ms);

  EXPECT_EQ(JoinedDisks(joined), expected);
  for (const Series& s : joined) {
    EXPECT_EQ(s.Label("__name__"), "") << "a join keeps the left side's labels without its name";
    EXPECT_FALSE(s.Label("bus").empty()) << s.Label("vm") << " " << s.Label("target_device");
  }
}

}  // namespace
}  // namespace corvane::testing
