// The statistics groups' families against a real libvirtd with running domains, each with a disk, a
// network card and a balloon (scripts/sandbox-hypervisor up): every sample is compared with what
// `virsh domstats` says just before and just after the scrape.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "metrics/scrape/pipeline.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;

struct Scraped {
  std::vector<std::pair<std::string, double>> cpu;  // domain, value
  std::vector<metrics::StatSample> stats;
};

Scraped Gathered(metrics::ScrapedSamples samples) {
  Scraped scraped;
  for (const auto& sample : samples.cpu) scraped.cpu.emplace_back(sample.vm, sample.value);
  scraped.stats = std::move(samples.stats);
  return scraped;
}

Scraped Scrape(const std::vector<std::string>& groups) {
  metrics::NativeLibvirtApi api;
  const auto request = metrics::NewScrapePlan({.Present = true, .Stats = groups, .NoWait = false});
  return Gathered(metrics::RunScrape(api, {kSystemUri, request}));
}

double InBaseUnit(const std::string& text, metrics::Unit unit) {
  const double value = std::stod(text);
  switch (unit) {
    case metrics::Unit::kNanoseconds: return value / 1e9;
    case metrics::Unit::kKibibytes: return value * 1024;
    case metrics::Unit::kMebibytes: return value * 1048576;
    case metrics::Unit::kSame: break;
  }
  return value;
}

// Where a sample comes from in virsh's fields: its device ("net.0"; empty for a family of the domain as a
// whole), found by index (vCPUs) or by name (disks, cards), and its field.
struct Source {
  std::string device;
  std::string field;
};

Source SourceOf(const metrics::StatSample& sample, const std::map<std::string, std::string>& fields) {
  const auto& table = metrics::StatsGroupTables()[sample.family.group];
  const std::string prefix(table.prefix);
  const std::string field(metrics::FamilyOf(sample.family).field);
  if (sample.family.family < table.domain_families.size()) return {"", prefix + "." + field};
  std::string device = prefix + "." + sample.labels.at(2);
  if (table.device_labels.front().field == "name") {
    for (const auto& [name, value] : fields) {
      if (value == sample.labels.at(2) && name.starts_with(prefix + ".") && name.ends_with(".name")) {
        device = name.substr(0, name.size() - 5);
      }
    }
  }
  return {device, device + "." + field};
}

// The virsh fields of a domain that some family of the exported groups reads.
std::set<std::string> ExportedFields(const std::map<std::string, std::string>& fields, unsigned int groups) {
  std::set<std::string> wanted;
  for (const auto& table : metrics::StatsGroupTables()) {
    if ((groups & table.bit) == 0) continue;
    const std::string prefix(table.prefix);
    for (const auto& row : table.domain_families) {
      if (fields.contains(prefix + "." + std::string(row.field))) wanted.insert(prefix + "." + std::string(row.field));
    }
    for (const auto& row : table.device_families) {
      for (int n = 0; n < 64; ++n) {
        const std::string field = prefix + "." + std::to_string(n) + "." + std::string(row.field);
        if (fields.contains(field)) wanted.insert(field);
      }
    }
  }
  return wanted;
}

// What the sandbox's domains always report, per group, spelt as virsh spells it and not taken from the
// families' tables: a table row that misspells its field gives no sample and fails here.
const std::map<std::string, std::vector<std::string>> kSandboxFields = {
    {"state", {"state.state", "state.reason"}},
    {"cpu", {"cpu.time", "cpu.user", "cpu.system", "cpu.haltpoll.success.time", "cpu.haltpoll.fail.time"}},
    {"balloon", {"balloon.current", "balloon.maximum", "balloon.rss", "balloon.last-update"}},
    {"vcpu", {"vcpu.current", "vcpu.maximum", "vcpu.0.state", "vcpu.0.time", "vcpu.0.wait", "vcpu.0.delay"}},
    {"interface",
     {"net.0.rx.bytes", "net.0.rx.pkts", "net.0.rx.errs", "net.0.rx.drop", "net.0.tx.bytes", "net.0.tx.pkts",
      "net.0.tx.errs", "net.0.tx.drop"}},
    {"block",
     {"block.0.rd.reqs", "block.0.rd.bytes", "block.0.rd.times", "block.0.wr.reqs", "block.0.wr.bytes",
      "block.0.wr.times", "block.0.fl.reqs", "block.0.fl.times", "block.0.allocation", "block.0.capacity",
      "block.0.physical"}},
    {"perf", {}},
    {"iothread", {}},
    {"dirtyrate", {"dirtyrate.calc_status", "dirtyrate.calc_start_time", "dirtyrate.calc_period"}},
};

// The test's own domain, with one I/O thread, the cpu_clock perf event enabled and a dirty-rate
// calculation done: what it reports beyond the sandbox's domains.
constexpr const char* kLaterGroupsDomain = "corvane-test-morestats-groups";
const std::map<std::string, std::vector<std::string>> kLaterGroupsFields = {
    {"perf", {"perf.cpu_clock"}},
    {"iothread", {"iothread.1.poll-max-ns", "iothread.1.poll-grow", "iothread.1.poll-shrink"}},
    {"dirtyrate", {"dirtyrate.megabytes_per_second"}},
};

// Waits up to 10 s for the domain's dirty-rate calculation to be measured (status 2).
bool DirtyRateMeasured(const std::string& vm) {
  return Eventually(
      [&] {
        const auto fields = DomStats("--dirtyrate " + vm);
        return fields.contains(vm) && fields.at(vm).contains("dirtyrate.calc_status") &&
               fields.at(vm).at("dirtyrate.calc_status") == "2";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
}

class DomainStatsHypervisor : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  static void SetUpTestSuite() {
    if (!DaemonAnswers()) return;
    domain_ = std::make_unique<TransientDomain>(kLaterGroupsDomain, "s#<vcpu>1</vcpu>#&<iothreads>1</iothreads>#");
    Virsh(std::string("perf --live --enable cpu_clock ") + kLaterGroupsDomain);
    Virsh(std::string("domdirtyrate-calc --seconds 1 ") + kLaterGroupsDomain);
    measured_ = DirtyRateMeasured(kLaterGroupsDomain);
  }
  static void TearDownTestSuite() { domain_.reset(); }

  void SetUp() override {
    metrics::SilenceLibvirtErrorPrinting();
    if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
    if (RunningDomains().size() < 2) GTEST_SKIP() << "needs two running domains: scripts/sandbox-hypervisor up 3";
    ASSERT_TRUE(measured_) << Virsh(std::string("domstats --dirtyrate ") + kLaterGroupsDomain);
  }

  static inline std::unique_ptr<TransientDomain> domain_;
  static inline bool measured_ = false;
};

// Each sample lies between virsh's two reads (equal when they agree, as every gauge that cannot move
// does); each field virsh shows for an exported family has its sample; and the sandbox gives every
// exported group data for every running domain.
TEST_P(DomainStatsHypervisor, SamplesMatchVirshReadAroundTheScrape) {
  LogCapture log;
  const auto request = metrics::NewScrapePlan({.Present = true, .Stats = GetParam(), .NoWait = false});
  const DomainFields before = DomStats("");
  const Scraped scraped = Scrape(GetParam());
  const DomainFields after = DomStats("");
  const std::set<std::string> running = RunningDomains();
  const std::string host = VirshHostname();

  std::map<std::string, std::set<std::string>> seen;  // domain: fields with a sample
  for (const auto& sample : scraped.stats) {
    const std::string& vm = sample.labels.at(1);
    const auto& fields = before.at(vm);
    const auto [device, field] = SourceOf(sample, fields);
    SCOPED_TRACE(vm + " " + field);
    ASSERT_TRUE(fields.contains(field) && after.at(vm).contains(field));
    EXPECT_EQ(sample.labels.at(0), host);
    EXPECT_TRUE(seen[vm].insert(field).second) << "one sample per field";
    const auto unit = metrics::FamilyOf(sample.family).unit;
    const double first = InBaseUnit(fields.at(field), unit);
    const double last = InBaseUnit(after.at(vm).at(field), unit);
    EXPECT_GE(sample.value, std::min(first, last));
    EXPECT_LE(sample.value, std::max(first, last));
    if (metrics::FamilyOf(sample.family).kind == expo::Kind::kCounter) {
      EXPECT_LE(first, last);
    }
    if (sample.labels.size() == 4) {
      EXPECT_EQ(sample.labels.at(3), fields.at(device + ".path"));
    }
  }
  for (const std::string& vm : running) {
    SCOPED_TRACE(vm);
    EXPECT_EQ(seen[vm], ExportedFields(before.at(vm), request.exported));
    for (const std::string& group : GetParam()) {
      for (const std::string& field : kSandboxFields.at(group)) EXPECT_TRUE(seen[vm].contains(field)) << field;
      if (vm != kLaterGroupsDomain || !kLaterGroupsFields.contains(group)) continue;
      for (const std::string& field : kLaterGroupsFields.at(group)) EXPECT_TRUE(seen[vm].contains(field)) << field;
    }
  }
  std::set<std::string> cpu_domains;
  for (const auto& [vm, value] : scraped.cpu) cpu_domains.insert(vm);
  EXPECT_EQ(cpu_domains, running);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
}

INSTANTIATE_TEST_SUITE_P(Groups, DomainStatsHypervisor,
                         ::testing::Values(std::vector<std::string>{"state"}, std::vector<std::string>{"cpu"},
                                           std::vector<std::string>{"balloon"}, std::vector<std::string>{"vcpu"},
                                           std::vector<std::string>{"interface"}, std::vector<std::string>{"block"},
                                           std::vector<std::string>{"state", "cpu", "balloon", "vcpu", "interface",
                                                                    "block"},
                                           std::vector<std::string>{}, std::vector<std::string>{"perf"},
                                           std::vector<std::string>{"iothread"}, std::vector<std::string>{"dirtyrate"},
                                           std::vector<std::string>{"state", "cpu", "balloon", "vcpu", "interface",
                                                                    "block", "perf", "iothread", "dirtyrate"}),
                         [](const auto& tested) {
                           if (tested.param.empty()) return std::string("None");
                           if (tested.param.size() == 1) return tested.param.front();
                           return tested.param.size() == 6 ? std::string("All") : std::string("Every");
                         });

// With the CPU figures from each domain's control group, the CPU usage value and the CPU group's samples
// of every running domain lie between two `virsh cpu-stats --total` reads around the scrape.
TEST(CgroupCpuHypervisor, FiguresLieBetweenVirshReadsAroundTheScrape) {
  metrics::SilenceLibvirtErrorPrinting();
  if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
  const std::set<std::string> running = RunningDomains();
  if (running.size() < 2) GTEST_SKIP() << "needs two running domains: scripts/sandbox-hypervisor up 3";
  LogCapture log;
  std::map<std::string, std::map<std::string, std::uint64_t>> before;
  for (const std::string& vm : running) before[vm] = CpuStatsTotal(vm);
  metrics::NativeLibvirtApi api;
  const Scraped scraped = Gathered(metrics::RunScrape(
      api, {kSystemUri,
            metrics::NewScrapePlan({.Present = true, .Stats = std::vector<std::string>{"cpu"}, .CpuFrom = "cgroup"})}));
  std::map<std::string, std::map<std::string, std::uint64_t>> after;
  for (const std::string& vm : running) after[vm] = CpuStatsTotal(vm);

  const auto between = [&](const std::string& vm, const std::string& name, double value, double scale) {
    SCOPED_TRACE(vm + " " + name);
    ASSERT_TRUE(before[vm].contains(name) && after[vm].contains(name));
    EXPECT_GE(value, static_cast<double>(before[vm][name]) / scale);
    EXPECT_LE(value, static_cast<double>(after[vm][name]) / scale);
  };
  std::set<std::string> cpu_domains;
  for (const auto& [vm, value] : scraped.cpu) {
    cpu_domains.insert(vm);
    if (running.contains(vm)) between(vm, "system_time", value, 1);
  }
  EXPECT_EQ(cpu_domains, running);
  const std::map<std::string, std::string> names = {
      {"time", "cpu_time"}, {"user", "user_time"}, {"system", "system_time"}};
  std::map<std::string, int> families;  // domain: CPU group samples
  for (const auto& sample : scraped.stats) {
    const std::string& vm = sample.labels.at(1);
    if (!running.contains(vm)) continue;
    ++families[vm];
    between(vm, names.at(std::string(metrics::FamilyOf(sample.family).field)), sample.value, 1e9);
  }
  for (const std::string& vm : running) EXPECT_EQ(families[vm], 3) << vm;
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
}

}  // namespace
}  // namespace corvane::testing
