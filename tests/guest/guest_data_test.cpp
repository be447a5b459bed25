// What the guest's agent says, sent by the real binary: every guest family as `virsh guestinfo` and
// `virsh domifaddr --source agent` read it around the scrape, a write to the data disk in the next read,
// and an agent that never answers (stopped in the guest, or its QEMU stopped) costing the scrapes nothing
// and holding no more than one of the reader's threads; and scrapes that make no call of their own for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/virsh.hpp"
#include "support/corvane.hpp"
#include "support/exposition.hpp"
#include "support/guest.hpp"
#include "support/poll.hpp"
#include "support/rpc_log.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

// `virsh guestinfo` of the guest: each "key : value" line.
std::map<std::string, std::string> VirshGuestInfo() {
  std::map<std::string, std::string> info;
  std::istringstream lines(Virsh(std::string("guestinfo ") + kGuestDomain));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(" : ");
    if (colon != std::string::npos) info[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 3));
  }
  return info;
}

// `virsh domifaddr --source agent` of the guest: each address line's interface, MAC, family and address.
std::vector<std::vector<std::string>> VirshAgentAddresses() {
  std::vector<std::vector<std::string>> addresses;
  std::istringstream lines(Virsh(std::string("domifaddr --source agent ") + kGuestDomain));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() == 4 && fields[3].find('/') != std::string::npos) addresses.push_back(fields);
  }
  return addresses;
}

// The index of the file system mounted on `mountpoint` in `info`; empty when none is.
std::string FilesystemIndex(const std::map<std::string, std::string>& info, const std::string& mountpoint) {
  for (const auto& [key, value] : info) {
    if (key.starts_with("fs.") && key.ends_with(".mountpoint") && value == mountpoint) {
      return key.substr(3, key.size() - 3 - std::string(".mountpoint").size());
    }
  }
  return "";
}

// The threads of the process `pid`, as the kernel counts them.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

std::optional<pid_t> GuestQemuPid() {
  std::ifstream file(std::string("/run/libvirt/qemu/") + kGuestDomain + ".pid");
  long pid = 0;
  if (!(file >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

class GuestData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
    GuestUp();
    corvane_.emplace(CorvaneOptions{
        .extra_config = std::string("libvirt:\n  stats: [state]\n") + CpuFrom() +
                        "  guest: [filesystem, os, hostname, users, timezone, addresses]\n  guest_interval: 5s\n",
        .level = "info",
        .libvirt_uri = kSystemUri});
    ASSERT_TRUE(Eventually([&] { return Value(Series("libvirt_domain_guest_agent_up")) == 1; }, 30s))
        << Body() << corvane_->Log();
  }
  // A case that stopped the agent or its QEMU leaves the guest as the next one needs it.
  void TearDown() override {
    if (stopped_qemu_) kill(*stopped_qemu_, SIGCONT);
    if (stopped_agent_) GuestRecover();
  }

  // Where the scrapes' CPU figures come from: by default from the statistics call, which asks QEMU.
  [[nodiscard]] virtual std::string CpuFrom() const { return ""; }

  [[nodiscard]] std::string Body() const {
    const auto response = corvane_->Get("/metrics");
    return response ? response->body : "";
  }
  [[nodiscard]] std::optional<double> Value(const std::string& series) const { return SampleValue(Body(), series); }
  // The series of the guest's domain in `family`, with `labels`: those sorted before host, each ending in a comma,
  // then `after`: those sorted after host and before vm.
  static std::string Series(const std::string& family, const std::string& labels = "", const std::string& after = "") {
    return family + "{" + labels + "host=\"" + VirshHostname() + "\"," + after + "vm=\"" + kGuestDomain + "\"}";
  }
  static std::string DataDisk(const std::string& family) {
    return Series(family, "fstype=\"ext4\",", "mountpoint=\"/data\",");
  }
  // Scrapes until `done`, up to `timeout`; the longest scrape, or none when `done` never held.
  std::optional<std::chrono::milliseconds> ScrapeUntil(const std::function<bool(const std::string&)>& done,
                                                       std::chrono::seconds timeout) const {
    std::chrono::milliseconds longest{0};
    const bool held = Eventually(
        [&] {
          const auto started = std::chrono::steady_clock::now();
          const std::string body = Body();
          longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started));
          return done(body);
        },
        timeout, 200ms);
    return held ? std::optional(longest) : std::nullopt;
  }

  std::optional<Corvane> corvane_;
  std::optional<pid_t> stopped_qemu_;
  bool stopped_agent_ = false;
};

TEST_F(GuestData, EveryFamilyIsWhatVirshReads) {
  const std::string body = Body();
  const auto info = VirshGuestInfo();
  const std::string fs = FilesystemIndex(info, "/data");
  ASSERT_FALSE(fs.empty()) << Virsh(std::string("guestinfo ") + kGuestDomain);

  EXPECT_EQ(SampleValue(body, DataDisk("libvirt_domain_guest_filesystem_size_bytes")),
            std::stod(info.at("fs." + fs + ".total-bytes")))
      << body;
  // The guest writes nothing of its own: the figures are the same unless its kernel flushed something.
  EXPECT_NEAR(SampleValue(body, DataDisk("libvirt_domain_guest_filesystem_used_bytes")).value_or(-1),
              std::stod(info.at("fs." + fs + ".used-bytes")), kMiB)
      << body;
  EXPECT_EQ(SampleValue(body, Series("libvirt_domain_guest_users")), std::stod(info.at("user.count"))) << body;
  const std::string guest_info = Series(
      "libvirt_domain_guest_info", "",
      "hostname=\"" + info.at("hostname") + "\",kernel_release=\"" + info.at("os.kernel-release") + "\",machine=\"" +
          info.at("os.machine") + "\",os_id=\"" + info.at("os.id") + "\",os_name=\"" + info.at("os.name") +
          "\",os_version=\"" + info.at("os.version") + "\",timezone=\"" + info.at("timezone.name") + "\",");
  EXPECT_EQ(SampleValue(body, guest_info), 1) << guest_info << "\n" << body;

  const auto addresses = VirshAgentAddresses();
  ASSERT_FALSE(addresses.empty());
  for (const auto& address : addresses) {
    const auto slash = address[3].find('/');
    const std::string series = Series("libvirt_domain_guest_address_info",
                                      "address=\"" + address[3].substr(0, slash) + "\",family=\"" + address[2] + "\",",
                                      "mac_address=\"" + address[1] + "\",prefix=\"" + address[3].substr(slash + 1) +
                                          "\",target_device=\"" + address[0] + "\",");
    EXPECT_EQ(SampleValue(body, series), 1) << series << "\n" << body;
  }
  const auto samples = ParseSamples(body);
  EXPECT_EQ(
      std::count_if(samples.begin(), samples.end(),
                    [](const auto& sample) { return sample.first.starts_with("libvirt_domain_guest_address_info{"); }),
      static_cast<long>(addresses.size()));
  const double read_at = SampleValue(body, Series("libvirt_domain_guest_last_read_timestamp_seconds")).value_or(0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(read_at, now - 30);
  EXPECT_LE(read_at, now + 1);
}

TEST_F(GuestData, AWriteToTheDataDiskShowsInTheNextRead) {
  const double before = Value(DataDisk("libvirt_domain_guest_filesystem_used_bytes")).value_or(0);
  ASSERT_EQ(GuestRun("dd if=/dev/zero of=/data/corvane-fill bs=1M count=4 conv=fsync").status, 0);
  const auto grown = [&](const std::string& body) {
    return SampleValue(body, DataDisk("libvirt_domain_guest_filesystem_used_bytes")).value_or(0) >= before + 4 * kMiB;
  };
  EXPECT_TRUE(ScrapeUntil(grown, 15s)) << Body();
  const auto info = VirshGuestInfo();
  EXPECT_NEAR(Value(DataDisk("libvirt_domain_guest_filesystem_used_bytes")).value_or(-1),
              std::stod(info.at("fs." + FilesystemIndex(info, "/data") + ".used-bytes")), kMiB);
  EXPECT_EQ(GuestRun("rm /data/corvane-fill && sync").status, 0);
}

TEST_F(GuestData, ALoginCountsAmongTheUsers) {
  const auto users = [&](double count) {
    return [&, count](const std::string& body) {
      return SampleValue(body, Series("libvirt_domain_guest_users")) == count;
    };
  };
  ASSERT_TRUE(ScrapeUntil(users(0), 15s)) << Body();
  GuestLogIn();
  EXPECT_TRUE(ScrapeUntil(users(1), 15s)) << Body();
  EXPECT_EQ(VirshGuestInfo()["user.count"], "1");
  GuestLogOut();
  EXPECT_TRUE(ScrapeUntil(users(0), 15s)) << Body();
  EXPECT_EQ(VirshGuestInfo()["user.count"], "0");
}

// The agent stopped in the guest never answers: libvirt gives up on it after its timeout, the domain's
// agent_up goes to 0, and every scrape meanwhile answers at once with what was known.
TEST_F(GuestData, AStoppedAgentGoesDownWhileScrapesAnswerAtOnce) {
  const double size = Value(DataDisk("libvirt_domain_guest_filesystem_size_bytes")).value_or(0);
  GuestStopAgent();
  stopped_agent_ = true;
  const auto longest = ScrapeUntil(
      [&](const std::string& body) { return SampleValue(body, Series("libvirt_domain_guest_agent_up")) == 0; }, 60s);
  ASSERT_TRUE(longest) << Body();
  EXPECT_LT(*longest, 2s);
  EXPECT_EQ(Value(DataDisk("libvirt_domain_guest_filesystem_size_bytes")), size);
}

// Scrapes that never ask QEMU: their CPU figures come from the domains' control groups, so that a stopped
// QEMU holds them up no more than the guest reader does.
class GuestDataBesideQemu : public GuestData {
 protected:
  [[nodiscard]] std::string CpuFrom() const override { return "  cpu_from: cgroup\n"; }
};

// A guest whose QEMU is stopped answers nothing, its agent included. The reader asks it on one thread at a
// time, however many intervals pass, and it is read again once QEMU goes on.
TEST_F(GuestDataBesideQemu, AStoppedQemuHoldsOneThreadAndNoScrape) {
  const pid_t corvane = corvane_->process().pid();
  const int threads = Threads(corvane);
  const auto qemu = GuestQemuPid();
  ASSERT_TRUE(qemu);
  ASSERT_EQ(kill(*qemu, SIGSTOP), 0);
  stopped_qemu_ = qemu;
  const auto longest = ScrapeUntil(
      [&](const std::string& body) { return SampleValue(body, Series("libvirt_domain_guest_agent_up")) == 0; }, 60s);
  ASSERT_TRUE(longest) << Body();
  EXPECT_LT(*longest, 2s);
  // Three intervals more, without scrapes: still no more than the one thread asking.
  int most = threads;
  for (int i = 0; i < 15; ++i) {
    most = std::max(most, Threads(corvane));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_LE(most, threads + 1);
  ASSERT_EQ(kill(*qemu, SIGCONT), 0);
  stopped_qemu_.reset();
  EXPECT_TRUE(ScrapeUntil(
      [&](const std::string& body) { return SampleValue(body, Series("libvirt_domain_guest_agent_up")) == 1; }, 60s))
      << Body();
}

// Guests are read over the kept event connection, never by a scrape: with every guest part on and the guest
// read again while the scrapes run, each scrape's own connection makes exactly the calls of a scrape
// without guest data (from libvirt's client log).
TEST(GuestDataRpcs, EachScrapeConnectionMakesTheCallsOfAScrapeWithoutThem) {
  if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
  GuestUp();
  const std::string stats = "libvirt:\n  stats: [state]\n";
  LoggedCorvane plain(stats, kSystemUri);
  const Connections without = plain.Scrape(5);
  ASSERT_EQ(without.closed.size(), 5U);

  LoggedCorvane with(stats + "  guest: [filesystem, os, hostname, users, timezone, addresses]\n  guest_interval: 5s\n",
                     kSystemUri);
  const auto series = [](const std::string& family) {
    return family + "{host=\"" + VirshHostname() + "\",vm=\"" + kGuestDomain + "\"}";
  };
  const auto read_at = [&] {
    return SampleValue(with.last_body(), series("libvirt_domain_guest_last_read_timestamp_seconds")).value_or(0);
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return with.Scrape(1).closed.size() == 1 &&
               SampleValue(with.last_body(), series("libvirt_domain_guest_agent_up")) == 1;
      },
      30s))
      << with.last_body();
  const double first_read = read_at();
  // Longer than an interval: the guest is read again meanwhile.
  std::vector<Messages> scrapes;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    for (Messages& sent : with.Scrape(1).closed) scrapes.push_back(std::move(sent));
  }
  EXPECT_GT(read_at(), first_read) << with.last_body();
  ASSERT_FALSE(scrapes.empty());
  EXPECT_EQ(scrapes, std::vector<Messages>(scrapes.size(), without.closed.front()));
}

}  // namespace
}  // namespace corvane::testing
