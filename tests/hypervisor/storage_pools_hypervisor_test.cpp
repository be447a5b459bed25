// Storage pools against a real libvirtd: a directory pool of the test's own, created for the test and
// destroyed after it, whose figures in a scrape must be those of `virsh pool-info` around it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/scrape/pipeline.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kPool = "corvane-test-morestats-pool";

// `virsh pool-info --bytes`: "State", "Capacity", "Allocation", "Available", with the state as
// virStoragePoolState's number.
std::map<std::string, double> PoolInfo(const std::string& pool) {
  const std::map<std::string, double> states = {
      {"inactive", 0}, {"building", 1}, {"running", 2}, {"degraded", 3}, {"inaccessible", 4}};
  std::map<std::string, double> info;
  std::istringstream lines(Virsh("pool-info --bytes " + pool));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "State") info[key] = states.at(value);
    if (key == "Capacity" || key == "Allocation" || key == "Available") info[key] = std::stod(value);
  }
  return info;
}

TEST(StoragePoolsHypervisor, FiguresMatchVirshPoolInfo) {
  metrics::SilenceLibvirtErrorPrinting();
  if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
  const TempDir dir;
  const TransientPool pool(kPool, dir.path().string());
  LogCapture log;
  config::LibvirtSettings setting{.Present = true, .Stats = std::nullopt};
  setting.StoragePools = true;

  const auto before = PoolInfo(kPool);
  ASSERT_EQ(before.size(), 4U) << Virsh(std::string("pool-info --bytes ") + kPool);
  metrics::NativeLibvirtApi api;
  const std::vector<metrics::PoolSample> pools =
      metrics::RunScrape(api, {kSystemUri, metrics::NewScrapePlan(setting)}).pools;
  const auto after = PoolInfo(kPool);

  std::map<std::string, metrics::PoolSample> by_name;
  for (const auto& sample : pools) by_name.emplace(sample.pool, sample);
  ASSERT_TRUE(by_name.contains(kPool));
  const auto& info = by_name.at(kPool).info;
  EXPECT_EQ(by_name.at(kPool).host, VirshHostname());
  // The daemon's figures as it last refreshed them, which neither read changes.
  EXPECT_EQ(before, after);
  EXPECT_EQ(static_cast<double>(info.state), before.at("State"));
  EXPECT_EQ(static_cast<double>(info.capacity), before.at("Capacity"));
  EXPECT_EQ(static_cast<double>(info.allocation), before.at("Allocation"));
  EXPECT_EQ(static_cast<double>(info.available), before.at("Available"));
  EXPECT_GT(info.capacity, 0U);
  // Every pool virsh lists, active or not, and no other.
  std::set<std::string> listed;
  std::istringstream names(Virsh("pool-list --all --name"));
  for (std::string name; std::getline(names, name);) {
    if (!Trim(name).empty()) listed.insert(Trim(name));
  }
  std::set<std::string> scraped;
  for (const auto& [name, sample] : by_name) scraped.insert(name);
  EXPECT_EQ(scraped, listed);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
}

}  // namespace
}  // namespace corvane::testing
