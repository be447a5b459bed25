// A domain whose QEMU no longer answers its monitor, as one busy in a job (a migration, a snapshot, a hung
// monitor) does: the process of a domain of the test's own is stopped (SIGSTOP) while corvane scrapes.
// With the libvirt setting's nowait, scrapes keep answering with every other domain in full; without it,
// bounded scrapes still answer in time. Needs root and the sandbox (skips otherwise).

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "faults.hpp"
#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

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

// Stops a process for the guard's life; it always continues when the guard goes.
class ProcessStopped {
 public:
  explicit ProcessStopped(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  ProcessStopped(const ProcessStopped&) = delete;
  ProcessStopped& operator=(const ProcessStopped&) = delete;
  ~ProcessStopped() { ::kill(pid_, SIGCONT); }
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_;
};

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

}  // namespace
}  // namespace corvane::testing
