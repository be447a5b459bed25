// What the info families and the domain events cost a scrape in RPCs, from libvirt's own client log of the
// real binary, connection by connection: once the descriptions are read, each scrape's connection makes
// exactly the calls of a scrape without them (corvane's event loop refuses its handle, so libvirt neither
// watches it nor checks for keepalive), and the kept event connection makes none while nothing changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/rpc_log.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

constexpr int kScrapes = 100;
constexpr const char* kGetXmlDesc = "14";  // REMOTE_PROC_DOMAIN_GET_XML_DESC
constexpr const char* kStats = "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n";
constexpr const char* kStatsInfoAndEvents =
    "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n"
    "  info: [domain, block, interface, openstack]\n  events: true\n";

// Whether the exposition has a `libvirt_domain_info` sample of each of `vms`.
bool DescribesAll(const std::string& body, const std::set<std::string>& vms) {
  std::set<std::string> described;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("libvirt_domain_info{")) continue;
    for (const std::string& vm : vms) {
      if (line.find("vm=\"" + vm + "\"}") != std::string::npos) described.insert(vm);
    }
  }
  return described == vms;
}

TEST(InfoRpcs, EachScrapeConnectionMakesTheCallsOfAPlainScrapeAndTheEventConnectionNone) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  LoggedCorvane without(kStats, kSystemUri);
  const Connections plain = without.Scrape(kScrapes);
  ASSERT_EQ(plain.closed.size(), static_cast<std::size_t>(kScrapes));
  const Messages scrape = plain.closed.front();
  // Open (with the authentication list), two feature checks, the statistics, the host name, close.
  EXPECT_EQ(scrape, (Messages{"66", "1", "60", "60", "344", "59", kConnectClose}));

  LoggedCorvane with(kStatsInfoAndEvents, kSystemUri);
  // Counted once every running domain's description is read: the steady state.
  const auto running = RunningDomains();
  for (int i = 0; i < 50 && !DescribesAll(with.last_body(), running); ++i) ASSERT_EQ(with.Scrape(1).closed.size(), 1U);
  ASSERT_TRUE(DescribesAll(with.last_body(), running)) << with.last_body();
  const Connections steady = with.Scrape(kScrapes);

  EXPECT_EQ(plain.closed, std::vector<Messages>(kScrapes, scrape));
  EXPECT_EQ(steady.closed, std::vector<Messages>(kScrapes, scrape));
  // The event connection, open throughout, sent nothing but answers to libvirtd's keepalive pings.
  ASSERT_LE(steady.open.size(), 1U);
  for (const auto& [client, sent] : steady.open) EXPECT_EQ(sent, Messages(sent.size(), "keepalive")) << client;
  // The log does show the event connection's keepalive check and descriptions read at start-up: the counts
  // above are not blind to them.
  const Connections everything = with.Everything();
  ASSERT_EQ(everything.open.size(), 1U);
  const Messages& events = everything.open.begin()->second;
  EXPECT_EQ(Messages(events.begin(), events.begin() + 3), (Messages{"66", "60", "1"})) << "no keepalive check";
  EXPECT_GE(Count(everything, kGetXmlDesc), static_cast<long>(running.size()));
}

}  // namespace
}  // namespace corvane::testing
