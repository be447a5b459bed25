// Jobs in the hypervisor collector, over the fake: every way a scrape runs (on its own thread, on a worker
// until its deadline, shared) sends the job families, a scrape whose deadline passes gives up its own wait
// and never the others' of a shared round, and a scrape without a deadline stops waiting after a bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "fake_libvirt.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/scrape/libvirtd.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUri = "qemu:///system";
constexpr const char* kSharing = "DEBUG Sharing the libvirt round already in flight";

// The collector with `plan` over `hv`, behind the metrics answer, as a scrape reaches it.
class Collector {
 public:
  Collector(std::shared_ptr<FakeLibvirt> hv, metrics::ScrapePlan plan) {
    sources_.Register(
        metrics::NewLibvirtdCollector([] { return std::string(kUri); }, [plan] { return plan; }, std::move(hv)));
    EXPECT_FALSE(registry_.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources_)));
  }

  // One scrape with the scraper's time-out header (empty: none), its exposition.
  std::string Scrape(const char* timeout) const {
    return expo::ServeMetrics(registry_, "", {}, expo::ScrapeContext(timeout)).body;
  }

 private:
  exporter::Registry sources_;
  expo::Registry registry_;
};

FakeLibvirt::Domain Running(const std::string& name) {
  return {.name = name, .params = CpuParams(1), .uuid = "uuid-" + name};
}

std::string JobType(const std::string& vm) { return "libvirt_domain_job_type{host=\"node1\",vm=\"" + vm + "\"} 0\n"; }

struct PathCase {
  const char* name;
  bool share_rounds;
  const char* timeout;  // the scraper's header; empty: no deadline
};

class JobsInTheCollector : public ::testing::TestWithParam<PathCase> {};

TEST_P(JobsInTheCollector, EveryRunningDomainGivesItsJob) {
  LogCapture log;
  auto hv = std::make_shared<FakeLibvirt>();
  hv->domains = {Running("web"),
                 Running("db"),
                 {.name = "off", .params = {IntParam("state.state", VIR_DOMAIN_SHUTOFF)}, .uuid = "uuid-off"}};
  hv->domains[0].job_type = VIR_DOMAIN_JOB_UNBOUNDED;
  hv->domains[0].job = {ULLongParam(VIR_DOMAIN_JOB_DATA_TOTAL, 4096)};
  metrics::ScrapePlan plan;
  plan.jobs = true;
  plan.share_rounds = GetParam().share_rounds;

  const std::string body = Collector(hv, plan).Scrape(GetParam().timeout);
  EXPECT_THAT(body, HasSubstr("libvirt_domain_job_type{host=\"node1\",vm=\"web\"} 2\n"));
  EXPECT_THAT(body, HasSubstr("libvirt_domain_job_data_bytes{host=\"node1\",vm=\"web\"} 4096\n"));
  EXPECT_THAT(body, HasSubstr(JobType("db")));
  EXPECT_THAT(body, Not(HasSubstr("vm=\"off\"} 0\n")));
  EXPECT_TRUE(Eventually([&] { return hv->Idle(); }));
  hv->ExpectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(Paths, JobsInTheCollector,
                         ::testing::Values(PathCase{"plain", false, ""}, PathCase{"bounded", false, "10"},
                                           PathCase{"shared", true, "10"}, PathCase{"shared_plain", true, ""}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Two scrapes share one round whose job queries outnumber a scrape's threads: the first four hang, the
// fifth waits for a thread. The scrape whose deadline passes first gives up its own wait only: the other,
// still waiting, gets every domain's job, the fifth's included.
TEST(JobsInTheCollector, OneScrapesDeadlineDoesNotGiveUpTheSharedRoundsQueriesForTheOther) {
  LogCapture log;
  auto hv = std::make_shared<FakeLibvirt>();
  for (const char* name : {"d1", "d2", "d3", "d4", "d5"}) hv->domains.push_back(Running(name));
  for (std::size_t i = 0; i < metrics::JobQueries::kThreadsPerScrape; ++i) hv->domains[i].job_held = true;
  hv->stats_held = true;
  metrics::ScrapePlan plan;
  plan.jobs = true;
  plan.share_rounds = true;
  const Collector collector(hv, plan);

  auto hasty = std::async(std::launch::async, [&] { return collector.Scrape("1.5"); });
  ASSERT_TRUE(hv->WaitUntilHeld(FakeLibvirt::kStats, 1));
  auto patient = std::async(std::launch::async, [&] { return collector.Scrape("30"); });
  ASSERT_TRUE(Eventually([&] {
    const auto lines = log.Lines();
    return std::count(lines.begin(), lines.end(), kSharing) == 1;
  }));
  hv->Release(FakeLibvirt::kStats);
  ASSERT_TRUE(hv->WaitUntilHeld(FakeLibvirt::kJobs, 4));

  const std::string given_up = hasty.get();
  EXPECT_THAT(given_up, Not(HasSubstr("libvirt_domain_job_type")));
  EXPECT_THAT(given_up, HasSubstr("libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"d5\"}"));
  hv->Release(FakeLibvirt::kJobs);
  const std::string waited = patient.get();
  for (const char* vm : {"d1", "d2", "d3", "d4", "d5"}) EXPECT_THAT(waited, HasSubstr(JobType(vm)));
  EXPECT_TRUE(Eventually([&] { return hv->Idle(); }));
  hv->ExpectAllReleased();
}

// A scrape without a deadline (no time-out header) still stops waiting for a query that hangs.
TEST(JobsInTheCollector, AScrapeWithoutADeadlineStopsWaitingAfterTheBound) {
  LogCapture log;
  auto hv = std::make_shared<FakeLibvirt>();
  hv->domains = {Running("stuck"), Running("idle")};
  hv->domains[0].job_held = true;
  metrics::ScrapePlan plan;
  plan.jobs = true;

  const auto started = std::chrono::steady_clock::now();
  const std::string body = Collector(hv, plan).Scrape("");
  EXPECT_GE(std::chrono::steady_clock::now() - started, metrics::kJobWaitWithoutDeadline);
  EXPECT_THAT(body, HasSubstr(JobType("idle")));
  EXPECT_THAT(body, Not(HasSubstr(JobType("stuck"))));
  EXPECT_THAT(log.Lines(),
              ::testing::Contains(::testing::MatchesRegex(
                  "ERROR Job statistics: gave up waiting for 1 domains after 10(\\.[0-9]+)?s and skipped 0 .*")));
  hv->Release(FakeLibvirt::kJobs);
  EXPECT_TRUE(Eventually([&] { return hv->Idle(); }));
  hv->ExpectAllReleased();
}

}  // namespace
}  // namespace corvane::testing
