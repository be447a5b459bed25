// Domain events that only a real guest makes, counted by the real binary: a write to a disk whose host file
// system is full (error_policy 'stop'), a watchdog left unfed, a reboot from inside the guest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/virsh.hpp"
#include "support/corvane.hpp"
#include "support/exposition.hpp"
#include "support/guest.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The source of the guest's disk `target`, as `virsh domblklist` prints it.
std::string DiskSource(const std::string& target) {
  std::istringstream lines(Virsh(std::string("domblklist ") + kGuestDomain));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string dev;
    std::string source;
    if (words >> dev >> source && dev == target) return source;
  }
  return "";
}

class EventsGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
    GuestUp();
    corvane_.emplace(CorvaneOptions{
        .extra_config = "libvirt:\n  stats: [state]\n  events: true\n", .level = "info", .libvirt_uri = kSystemUri});
    ASSERT_TRUE(Eventually([&] { return Value("libvirt_events_connection_up") == 1; }, 10s));
  }
  // A case that fails halfway leaves the guest paused: the next one starts from a running guest.
  void TearDown() override {
    if (GuestState() != "running (booted)") GuestRecover();
  }

  std::optional<double> Value(const std::string& series) const {
    const auto response = corvane_->Get("/metrics");
    return response ? SampleValue(response->body, series) : std::nullopt;
  }
  // The series of the guest's domain in `family`, with `labels`: those sorted before host, each ending in a comma.
  static std::string Series(const std::string& family, const std::string& labels = "") {
    return family + "{" + labels + "host=\"" + VirshHostname() + "\",vm=\"" + kGuestDomain + "\"}";
  }
  static std::string Lifecycle(const std::string& event, const std::string& detail) {
    return Series("libvirt_domain_lifecycle_events_total", "detail=\"" + detail + "\",event=\"" + event + "\",");
  }
  // Waits until every series has the count it should, up to a minute (the deed, then QEMU's own time).
  bool CountsBecome(const std::vector<std::pair<std::string, double>>& expected) const {
    return Eventually(
        [&] {
          for (const auto& [series, count] : expected) {
            if (Value(series).value_or(0) != count) return false;
          }
          return true;
        },
        60s, 200ms);
  }

  std::optional<Corvane> corvane_;
};

TEST_F(EventsGuest, AWriteToAFullDiskCountsOneEnospcPauseOnThatDisk) {
  GuestFillDataDisk();
  const std::string series = "libvirt_domain_io_error_events_total{action=\"pause\",host=\"" + VirshHostname() +
                             "\",reason=\"enospc\",source_file=\"" + DiskSource("vdb") +
                             "\",target_device=\"vdb\",vm=\"" + kGuestDomain + "\"}";
  EXPECT_TRUE(CountsBecome({{series, 1}, {Lifecycle("suspended", "ioerror"), 1}})) << corvane_->Get("/metrics")->body;
}

TEST_F(EventsGuest, AWatchdogThatFiresCountsWithItsAction) {
  GuestArmWatchdog();
  EXPECT_TRUE(CountsBecome({{Series("libvirt_domain_watchdog_events_total", "action=\"pause\","), 1},
                            {Lifecycle("suspended", "watchdog"), 1}}))
      << corvane_->Get("/metrics")->body;
}

TEST_F(EventsGuest, AGuestRebootCounts) {
  GuestReboot();
  EXPECT_TRUE(
      Eventually([&] { return Value(Series("libvirt_domain_reboot_events_total")).value_or(0) >= 1; }, 60s, 200ms))
      << corvane_->Get("/metrics")->body;
}

}  // namespace
}  // namespace corvane::testing
