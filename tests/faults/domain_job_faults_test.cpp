// A domain whose QEMU no longer answers its monitor, as one busy in a job (a migration, a snapshot, a hung
// monitor) does: the process of a domain of the test's own is stopped (SIGSTOP) while corvane scrapes.
// With the libvirt setting's nowait, scrapes keep answering with every other domain in full; without it,
// bounded scrapes still answer in time. With the CPU figures from the control groups, no monitor is asked;
// with shared rounds, clients that scrape while the stopped QEMU holds a round share it. Needs root and the sandbox
// (skips otherwise).

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "support/corvane.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEveryGroup =
    "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n  nowait: true\n";

// The series of a text exposition (a sample line without its value), by the domain in its vm label.
std::map<std::string, std::set<std::string>> SeriesByDomain(const std::string& body) {
  std::map<std::string, std::set<std::string>> series;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    const auto vm = line.find("vm=\"");
    if (line.starts_with("#") || vm == std::string::npos) continue;
    const auto name = line.substr(vm + 4, line.find('"', vm + 4) - vm - 4);
    series[name].insert(line.substr(0, line.rfind(' ')));
  }
  return series;
}

std::optional<pid_t> QemuPid(const std::string& domain) {
  std::ifstream file("/run/libvirt/qemu/" + domain + ".pid");
  long pid = 0;
  if (!(file >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<HttpResponse> ScrapeWithin(int port, std::chrono::milliseconds limit, const char* timeout_header) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (timeout_header != nullptr) headers.emplace_back(kTimeoutHeader, timeout_header);
  return HttpConnection(port, limit).Request("GET", "/metrics", headers);
}

TEST(DomainInAJob, NowaitScrapesAnswerInTimeWithEveryOtherDomainInFull) {
  if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
  if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
  TransientDomain stuck("corvane-test-" + std::to_string(::getpid()) + "-stuck");
  const auto qemu = QemuPid(stuck.name());
  ASSERT_TRUE(qemu);
  Corvane nowait({.extra_config = kEveryGroup, .level = "info", .libvirt_uri = kSystemUri});
  Corvane plain({.level = "info", .libvirt_uri = kSystemUri});

  const auto before = ScrapeWithin(nowait.port(), 30s, nullptr);
  ASSERT_TRUE(before);
  const auto baseline = SeriesByDomain(before->body);
  ASSERT_TRUE(baseline.contains(stuck.name())) << before->body;
  ASSERT_GE(baseline.size(), 2U) << before->body;

  {
    const ProcessStopped stopped(*qemu);
    ASSERT_TRUE(stopped.stopped());
    // The one call that asks the stopped monitor first waits for it until it continues: bounded, its
    // scrape answers without the hypervisor's samples.
    const auto first = ScrapeWithin(nowait.port(), 10s, "3");
    ASSERT_TRUE(first);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const auto answer = ScrapeWithin(nowait.port(), 2s, nullptr);
      ASSERT_TRUE(answer) << "no answer within 2 s";
      ASSERT_EQ(ExpositionFault(answer->body), "");
      const auto series = SeriesByDomain(answer->body);
      for (const auto& [domain, expected] : baseline) {
        if (domain == stuck.name()) continue;
        EXPECT_EQ(series.count(domain) ? series.at(domain) : std::set<std::string>{}, expected) << domain;
      }
      // The stopped domain gives what needs no job: its state among others, not what its monitor answers.
      ASSERT_TRUE(series.contains(stuck.name()));
      EXPECT_THAT(series.at(stuck.name()), ::testing::Contains(HasSubstr("libvirt_domain_state{")));
      EXPECT_LT(series.at(stuck.name()).size(), baseline.at(stuck.name()).size());
    }
    // Without nowait every call waits for the domain's job: bounded scrapes still answer in time.
    const auto bounded = ScrapeWithin(plain.port(), 2s, "2");
    ASSERT_TRUE(bounded) << "no answer within 2 s";
    EXPECT_EQ(ExpositionFault(bounded->body), "");
  }
  EXPECT_TRUE(Eventually([&] {
    const auto answer = ScrapeWithin(nowait.port(), 30s, nullptr);
    return answer && SeriesByDomain(answer->body)[stuck.name()] == baseline.at(stuck.name());
  })) << "the domain's samples come back once it continues";
  EXPECT_THAT(plain.Log(), HasSubstr("Gave up waiting for libvirt after "));
  EXPECT_EQ(nowait.process().Wait(0ms), std::nullopt) << nowait.process().Stderr();
}

// With the CPU figures from the control groups no monitor is asked: without nowait, scrapes still answer
// at once with every running domain's CPU usage, the stopped one's included.
TEST(DomainInAJob, CgroupCpuScrapesAnswerWithEveryDomainsUsage) {
  if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
  if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
  TransientDomain stuck("corvane-test-" + std::to_string(::getpid()) + "-cgroup");
  const auto qemu = QemuPid(stuck.name());
  ASSERT_TRUE(qemu);
  Corvane cgroup(
      {.extra_config = "libvirt:\n  stats: [cpu]\n  cpu_from: cgroup\n", .level = "info", .libvirt_uri = kSystemUri});
  const std::set<std::string> running = RunningDomains();
  ASSERT_TRUE(running.contains(stuck.name()));

  const ProcessStopped stopped(*qemu);
  ASSERT_TRUE(stopped.stopped());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto answer = ScrapeWithin(cgroup.port(), 1s, nullptr);
    ASSERT_TRUE(answer) << "no answer within 1 s";
    ASSERT_EQ(ExpositionFault(answer->body), "");
    const auto series = SeriesByDomain(answer->body);
    for (const std::string& domain : running) {
      ASSERT_TRUE(series.contains(domain)) << domain;
      EXPECT_THAT(series.at(domain), ::testing::Contains(HasSubstr("libvirtd_cpu_usage_seconds_total{"))) << domain;
      EXPECT_THAT(series.at(domain), ::testing::Contains(HasSubstr("libvirt_domain_cpu_user_seconds_total{")))
          << domain;
    }
  }
}

// The public libvirt calls that corvane's client made, from libvirt's client log, by name.
std::map<std::string, int> LibvirtCalls(const std::string& log) {
  std::map<std::string, int> calls;
  for (const char* name : {"virConnectOpen", "virConnectGetAllDomainStats", "virConnectClose"}) {
    calls[name] = static_cast<int>(Count(log, std::string(" ") + name + ":"));
  }
  return calls;
}

constexpr const char* kSharingLine = "Sharing the libvirt round already in flight";

// Clients that scrape at once while a round is in flight share it: a domain's stopped QEMU holds the
// statistics call until every client has asked, and libvirt's client log then shows one round for them
// all; each client still gets a whole answer with every running domain.
TEST(SharedRounds, OverlappingClientsShareOneLibvirtRound) {
  if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
  if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
  TransientDomain stuck("corvane-test-" + std::to_string(::getpid()) + "-shared");
  const auto qemu = QemuPid(stuck.name());
  ASSERT_TRUE(qemu);
  const TempDir dir;
  const std::string rpc_log = dir.Path("libvirt-client.log");
  Corvane shared({.extra_config = "libvirt:\n  share_rounds: true\n",
                  .level = "debug",
                  .libvirt_uri = kSystemUri,
                  .env = {{"LIBVIRT_LOG_FILTERS", "1:libvirt"}, {"LIBVIRT_LOG_OUTPUTS", "1:file:" + rpc_log}}});
  const std::set<std::string> running = RunningDomains();

  for (const int clients : {2, 8}) {
    SCOPED_TRACE(clients);
    const auto before = LibvirtCalls(ReadFile(rpc_log));
    const std::size_t sharing_before = Count(shared.Log(), kSharingLine);
    std::vector<std::optional<HttpResponse>> answers(static_cast<std::size_t>(clients));
    {
      std::vector<std::jthread> scrapers;  // joined after the domain continues
      const ProcessStopped stopped(*qemu);
      ASSERT_TRUE(stopped.stopped());
      for (auto& answer : answers) {
        scrapers.emplace_back([&] { answer = ScrapeWithin(shared.port(), 30s, nullptr); });
      }
      ASSERT_TRUE(Eventually([&] {
        return LibvirtCalls(ReadFile(rpc_log))["virConnectGetAllDomainStats"] ==
               before.at("virConnectGetAllDomainStats") + 1;
      }));
      // Every client but the first joins the round the stopped QEMU holds.
      ASSERT_TRUE(Eventually([&] {
        return Count(shared.Log(), kSharingLine) == sharing_before + static_cast<std::size_t>(clients) - 1;
      })) << shared.Log();
    }
    for (const auto& answer : answers) ASSERT_TRUE(answer) << "no answer within 30 s";
    for (const auto& answer : answers) {
      ASSERT_EQ(ExpositionFault(answer->body), "");
      const auto series = SeriesByDomain(answer->body);
      for (const std::string& domain : running) EXPECT_TRUE(series.contains(domain)) << domain;
    }
    const auto after = LibvirtCalls(ReadFile(rpc_log));
    for (const auto& [name, count] : after) EXPECT_EQ(count - before.at(name), 1) << name;
  }
}

// A domain in a dump job whose QEMU is stopped: its job query asks the stopped monitor and hangs. Scrapes
// with jobs on still answer within their bound, with every other domain's job and the rest of the
// samples (the stopped domain's CPU usage and state included), and a later scrape does not query the stuck domain again
// while its query waits.
TEST(DomainInAJob, HungJobQueryCostsOnlyThatDomainsJobSamples) {
  if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
  if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
  const TempDir dir;
  const TransientDomain stuck("corvane-test-jobs-" + std::to_string(::getpid()) + "-stuck");
  const auto qemu = QemuPid(stuck.name());
  ASSERT_TRUE(qemu);
  DumpIntoPipe dump(stuck.name(), dir.Path("dump.pipe"));
  ASSERT_TRUE(dump.ready());
  ASSERT_TRUE(Eventually([&] { return JobInfo(stuck.name())["Job type"] == "2"; }))
      << Virsh("domjobinfo " + stuck.name());
  const std::string rpc_log = dir.Path("libvirt-client.log");
  // The statistics call would ask the stopped monitor too, for a domain in a job: the CPU figures come from
  // the control groups, and the state group needs no monitor.
  Corvane jobs({.extra_config = "libvirt:\n  stats: [state]\n  cpu_from: cgroup\n  jobs: true\n",
                .level = "info",
                .libvirt_uri = kSystemUri,
                .env = {{"LIBVIRT_LOG_FILTERS", "1:libvirt"}, {"LIBVIRT_LOG_OUTPUTS", "1:file:" + rpc_log}}});
  const std::set<std::string> running = RunningDomains();
  const std::string stuck_job = "libvirt_domain_job_type{host=\"" + VirshHostname() + "\",vm=\"" + stuck.name();

  {
    const ProcessStopped stopped(*qemu);
    ASSERT_TRUE(stopped.stopped());
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      // A bound of 2.5 s: the other domains' queries answer in time even on a loaded machine.
      const auto answer = ScrapeWithin(jobs.port(), 6s, "3");
      ASSERT_TRUE(answer) << "no answer within 6 s\n" << jobs.Log();
      ASSERT_EQ(ExpositionFault(answer->body), "");
      const auto series = SeriesByDomain(answer->body);
      for (const std::string& domain : running) {
        ASSERT_TRUE(series.contains(domain)) << domain << "\n" << jobs.Log();
        EXPECT_THAT(series.at(domain), ::testing::Contains(HasSubstr("libvirtd_cpu_usage_seconds_total{"))) << domain;
        EXPECT_THAT(series.at(domain), ::testing::Contains(HasSubstr("libvirt_domain_state{"))) << domain;
        if (domain == stuck.name()) continue;
        EXPECT_THAT(answer->body,
                    HasSubstr("libvirt_domain_job_type{host=\"" + VirshHostname() + "\",vm=\"" + domain + "\"} 0\n"))
            << jobs.Log();
      }
      EXPECT_THAT(answer->body, Not(HasSubstr(stuck_job)));
    }
    EXPECT_EQ(Count(ReadFile(rpc_log), "virDomainGetJobStats:"), running.size() * 2 - 1)
        << "the stuck domain's query is made once\n"
        << jobs.Log();
  }
  EXPECT_THAT(jobs.Log(), HasSubstr("Job statistics: gave up waiting for 1 domains after "));
  EXPECT_THAT(jobs.Log(), HasSubstr("and skipped 1 (an earlier query of theirs still waits for libvirt"));
  EXPECT_TRUE(Eventually([&] {
    const auto answer = ScrapeWithin(jobs.port(), 30s, nullptr);
    return answer && answer->body.find(stuck_job + "\"} 2\n") != std::string::npos;
  })) << "the domain's job samples come back once it continues";
}

}  // namespace
}  // namespace corvane::testing
