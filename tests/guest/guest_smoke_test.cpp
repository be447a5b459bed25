// The sandbox's Linux guest and its helpers against the real guest agent and libvirtd: commands run with
// their status and output, the data disk is there, and each deed brings the domain to the state libvirt
// reports for it, from which GuestRecover brings back a running guest with an empty data disk.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/guest.hpp"
#include "support/poll.hpp"
#include "support/shell.hpp"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class GuestTest : public ::testing::Test {
 protected:
  // A case that failed halfway may have left the guest paused for the next one.
  void SetUp() override { GuestUp(); }
};

TEST_F(GuestTest, RunsCommandsWithTheirStatusAndOutputAndHasItsDataDiskMounted) {
  const CommandOutput run = GuestRun("echo to out; echo to err >&2; exit 3");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "to out\nto err\n");

  EXPECT_EQ(GuestRun("hostname").out, std::string(kGuestDomain) + "\n");
  EXPECT_EQ(GuestRun("awk '$2 == \"/data\" { print $3 }' /proc/mounts").out, "ext4\n");
  EXPECT_EQ(GuestRun("ls -A /data").out, "lost+found\n");
}

TEST_F(GuestTest, EachDeedPausesTheDomainWithItsReasonAndRecoveryBringsBackAnEmptyDisk) {
  const struct {
    const char* deed;
    void (*act)();
    const char* state;
  } cases[] = {
      {"fill the data disk", GuestFillDataDisk, "paused (I/O error)"},
      {"arm the watchdog", GuestArmWatchdog, "paused (watchdog)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deed);
    c.act();
    EXPECT_TRUE(Eventually([&] { return GuestState() == c.state; }, seconds(60), milliseconds(200))) << GuestState();

    GuestRecover();
    EXPECT_EQ(GuestState(), "running (booted)");
    EXPECT_EQ(GuestRun("ls -A /data").out, "lost+found\n");
  }
}

TEST_F(GuestTest, RebootRestartsTheGuestInTheSameDomain) {
  const auto domain_id = [] { return Output(std::string("virsh -q -c qemu:///system domid ") + kGuestDomain); };
  const std::string id = domain_id();
  const std::string boot = GuestRun("cat /proc/sys/kernel/random/boot_id").out;
  GuestReboot();
  const auto booted_again = [&] {
    try {
      return GuestRun("cat /proc/sys/kernel/random/boot_id").out != boot;
    } catch (const std::runtime_error&) {
      return false;  // the agent is down while the guest restarts
    }
  };
  EXPECT_TRUE(Eventually(booted_again, seconds(180), milliseconds(500)));
  EXPECT_EQ(GuestState(), "running (booted)");
  EXPECT_EQ(domain_id(), id);
}

}  // namespace
}  // namespace corvane::testing
