// The monitoring kit's guest row and its agent alert on what the real binary reads from the sandbox's
// guest, through a real Prometheus with the kit's rules: every query of the row returns data, and an agent
// that stops answering raises LibvirtGuestAgentNotAnswering (pending: its ten minutes outlast a test).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hypervisor/virsh.hpp"
#include "support/corvane.hpp"
#include "support/guest.hpp"
#include "support/kit.hpp"
#include "support/poll.hpp"
#include "support/prometheus_server.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class GuestKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
    GuestUp();
  }
  void TearDown() override {
    if (stopped_agent_) GuestRecover();
  }

  bool stopped_agent_ = false;
};

TEST_F(GuestKit, TheGuestRowHasDataAndAnAgentThatStopsAnsweringRaisesItsAlert) {
  const Corvane corvane{CorvaneOptions{
      .extra_config = "libvirt:\n  stats: [state]\n"
                      "  guest: [filesystem, os, hostname, users, timezone, addresses]\n  guest_interval: 5s\n",
      .level = "info",
      .libvirt_uri = kSystemUri}};
  const PrometheusServer server{{{"corvane", corvane.port()}}, {}, KitRuleFiles()};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  int row = 0;
  for (const DashboardQuery& query : DashboardQueries()) {
    if (query.expr.find("libvirt_domain_guest_") == std::string::npos) continue;
    ++row;
    SCOPED_TRACE(query.where + ": " + query.expr);
    EXPECT_FALSE(WaitForSeries(server, Substituted(query.expr), left()).empty()) << "no data within 60 s";
  }
  EXPECT_GT(row, 0) << "the dashboard has no guest row";

  GuestStopAgent();
  stopped_agent_ = true;
  const std::string alert = std::string(R"(ALERTS{alertname="LibvirtGuestAgentNotAnswering",vm=")") + kGuestDomain +
                            R"(",alertstate="pending"})";
  EXPECT_FALSE(WaitForSeries(server, alert, 60s).empty()) << server.Log();
  EXPECT_TRUE(server.Query(R"(ALERTS{alertname="LibvirtGuestFilesystemNearlyFull"})").empty());
}

}  // namespace
}  // namespace corvane::testing
