// A scrape's collect[] and exclude[] parameters against the real binary and the real daemon, with every
// part configured: each answer holds exactly the parts its query selects, under both spellings that
// Prometheus may send; a query that cannot be served is a one-line 400 that the log keeps at debug level.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/corvane.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEverything =
    "self_metrics: true\n"
    "libvirt:\n"
    "  stats: [state, cpu, balloon, vcpu, interface, block]\n"
    "  info: [domain]\n"
    "  storage_pools: true\n"
    "  jobs: true\n"
    "  events: true\n";

// The part a family belongs to, "" for the two families every answer has. Rows are tried in order: the
// info and event families share their prefixes with the groups'.
std::string_view PartOf(std::string_view family) {
  if (family == "exporter_status" || family == "libvirtd_cpu_usage_seconds_total") return "";
  if (family.ends_with("_events_total") || family == "libvirt_events_connection_up") return "events";
  if (family.starts_with("libvirt_domain_") && family.ends_with("_info")) return "info";
  constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kPrefixes{{
      {"libvirt_domain_job_", "jobs"},
      {"libvirt_storage_pool_", "storage_pools"},
      {"libvirt_domain_state", "state"},
      {"libvirt_domain_cpu_", "cpu"},
      {"libvirt_domain_memory_", "balloon"},
      {"libvirt_domain_vcpu", "vcpu"},
      {"libvirt_domain_interface_", "interface"},
      {"libvirt_domain_block_", "block"},
      {"corvane_", "self"},
      {"process_", "self"},
      {"libvirt_up", "self"},
      {"libvirt_scrape_duration_seconds", "self"},
      {"libvirt_domains", "self"},
  }};
  for (const auto& [prefix, part] : kPrefixes) {
    if (family.starts_with(prefix)) return part;
  }
  return family == "libvirt_versions_info" ? "self" : "unknown";
}

// The parts an answer holds, by its families.
std::set<std::string> PartsOf(const std::string& exposition) {
  std::set<std::string> parts;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    const std::string family = line.substr(7, line.find(' ', 7) - 7);
    parts.emplace(PartOf(family));
  }
  return parts;
}

// The parts that have samples on the sandbox with the test's pool once the event connection is up and the
// descriptions are read, and those that may: a domain with a disk (the sandbox's Linux guest), a job.
const std::set<std::string> kPartsWithSamples = {"",          "state", "cpu",           "balloon", "vcpu",
                                                 "interface", "info",  "storage_pools", "events",  "self"};
const std::set<std::string> kPartsThatMayHaveSamples = {"block", "jobs"};

// The parts an answer may hold: those named and the two families every answer has.
std::set<std::string> Only(std::initializer_list<std::string> parts) {
  std::set<std::string> allowed{""};
  allowed.insert(parts.begin(), parts.end());
  return allowed;
}

// The parts an answer may hold: every configured part but those named.
std::set<std::string> AllBut(std::initializer_list<std::string> parts) {
  std::set<std::string> allowed = kPartsWithSamples;
  allowed.insert(kPartsThatMayHaveSamples.begin(), kPartsThatMayHaveSamples.end());
  for (const std::string& part : parts) allowed.erase(part);
  return allowed;
}

std::string Joined(const std::set<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + (part.empty() ? "(always)" : part);
  return text;
}

// Whether an answer holds every allowed part that has samples, and no part that is not allowed.
::testing::AssertionResult HoldsExactly(const std::set<std::string>& got, const std::set<std::string>& allowed) {
  for (const std::string& part : allowed) {
    if (kPartsWithSamples.contains(part) && !got.contains(part)) {
      return ::testing::AssertionFailure() << "missing " << part << " in " << Joined(got);
    }
  }
  for (const std::string& part : got) {
    if (!allowed.contains(part)) return ::testing::AssertionFailure() << "unwanted " << part << " in " << Joined(got);
  }
  return ::testing::AssertionSuccess();
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DaemonAnswers() || RunningDomains().empty()) {
      GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
    }
    pool_.emplace("corvane-test-selection-pool", pool_dir_.path().string());
    corvane_.emplace(CorvaneOptions{.extra_config = kEverything, .libvirt_uri = kSystemUri});
    ASSERT_TRUE(Eventually([&] { return HoldsExactly(PartsOf(Body("/metrics")), AllBut({})); }, 20s))
        << HoldsExactly(PartsOf(Body("/metrics")), AllBut({})).message();
  }

  std::string Body(const std::string& target) {
    const auto answer = corvane_->Get(target);
    return answer && answer->status == 200 ? answer->body : std::string();
  }

  TempDir pool_dir_;
  std::optional<TransientPool> pool_;
  std::optional<Corvane> corvane_;
};

TEST_F(Selection, EachAnswerHoldsExactlyTheSelectedParts) {
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"/metrics?collect[]=state", Only({"state"})},
      {"/metrics?collect%5B%5D=cpu", Only({"cpu"})},
      {"/metrics?collect%5b%5d=balloon", Only({"balloon"})},
      {"/metrics?collect[]=vcpu&foo=bar", Only({"vcpu"})},
      {"/metrics?collect[]=interface", Only({"interface"})},
      {"/metrics?collect[]=block", Only({"block"})},
      {"/metrics?collect[]=info", Only({"info"})},
      {"/metrics?collect[]=storage_pools", Only({"storage_pools"})},
      {"/metrics?collect[]=jobs", Only({"jobs"})},
      {"/metrics?collect[]=events", Only({"events"})},
      {"/metrics?collect[]=self", Only({"self"})},
      {"/metrics?collect%5B%5D=cpu&collect%5B%5D=state&collect[]=info", Only({"cpu", "state", "info"})},
      {"/metrics?exclude[]=self", AllBut({"self"})},
      {"/metrics?exclude%5B%5D=cpu&exclude%5B%5D=events&exclude[]=storage_pools",
       AllBut({"cpu", "events", "storage_pools"})},
      {"/metrics?exclude[]=state&exclude[]=cpu&exclude[]=balloon&exclude[]=vcpu&exclude[]=interface"
       "&exclude[]=block&exclude[]=info&exclude[]=storage_pools&exclude[]=jobs&exclude[]=events&exclude[]=self",
       Only({})},
      {"/metrics?name[]=cpu", AllBut({})},
  };
  for (const auto& [target, allowed] : cases) EXPECT_TRUE(HoldsExactly(PartsOf(Body(target)), allowed)) << target;
}

TEST_F(Selection, AQueryThatCannotBeServedIsAOneLine400) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/metrics?collect[]=cpu&exclude[]=state", "collect[] and exclude[] cannot be used together"},
      {"/metrics?collect[]=disk",
       R"(collect[]: "disk" is not a known name; configured here: state, cpu, balloon, vcpu, interface, block, )"
       "info, storage_pools, jobs, events, self"},
      {"/metrics?exclude%5B%5D=perf",
       R"(exclude[]: "perf" is not configured here; configured here: state, cpu, balloon, vcpu, interface, block, )"
       "info, storage_pools, jobs, events, self"},
      {"/metrics?collect[]=guest",
       R"(collect[]: "guest" is not configured here; configured here: state, cpu, balloon, vcpu, interface, block, )"
       "info, storage_pools, jobs, events, self"},
      {"/metrics?collect[]=%E2%80", R"(collect[]: "\xe2\x80" is not a known name; configured here: state, cpu, )"
                                    "balloon, vcpu, interface, block, info, storage_pools, jobs, events, self"},
      {"/metrics?collect[]=c%pu", R"(collect[]: malformed percent escape in "c%pu")"},
  };
  for (const auto& [target, message] : cases) {
    const auto answer = corvane_->Get(target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, 400) << target;
    EXPECT_EQ(answer->body, message + "\n");
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The service goes on, and said nothing of the refusals above debug level.
  EXPECT_TRUE(HoldsExactly(PartsOf(Body("/metrics?collect[]=cpu")), Only({"cpu"})));
  for (const std::string& line : corvane_->LogMessages()) {
    if (line.find("collect[]") != std::string::npos || line.find("exclude[]") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("DEBUG ")) << line;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
