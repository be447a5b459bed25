// The job families: the request and start-up line of the setting, the samples of one domain's job
// statistics (by libvirt's parameter names, in base units, absent fields left out) and their exposition.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "failing_libvirt.hpp"
#include "fake_libvirt.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "lib/expo/text.hpp"
#include "metrics/scrape/job_queries.hpp"
#include "metrics/scrape/pipeline.hpp"
#include "metrics/scrape/scrape_plan.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;

TEST(JobStats, TheSettingAsksForJobsAndNamesThemAtStartUp) {
  config::LibvirtSettings setting{.Present = true, .Stats = std::nullopt};
  setting.Jobs = true;
  auto request = metrics::NewScrapePlan(setting);
  EXPECT_TRUE(request.jobs);
  EXPECT_EQ(request.groups, metrics::kAllStatsGroups);
  EXPECT_EQ(metrics::DescribeScrapePlan(request),
            "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait off; "
            "jobs on");
  setting.StoragePools = true;
  request = metrics::NewScrapePlan(setting);
  EXPECT_EQ(metrics::DescribeScrapePlan(request),
            "Domain statistics: exporting no statistics groups (all groups requested from libvirt); nowait off; "
            "storage pools on; jobs on");
}

// The samples as "family value", by the families' names.
std::vector<std::string> Lines(const std::vector<metrics::JobSample>& samples) {
  static const char* const kNames[] = {
      "type",      "operation",  "elapsed_s",      "remaining_s", "data",       "data_done",
      "data_left", "memory",     "memory_done",    "memory_left", "disk",       "disk_done",
      "disk_left", "memory_bps", "dirty_pages_ps", "iteration",   "downtime_s", "postcopy_reqs",
  };
  std::vector<std::string> lines;
  for (const auto& sample : samples) {
    EXPECT_EQ(sample.host, "h");
    EXPECT_EQ(sample.vm, "vm");
    std::string line = std::string(kNames[sample.family]) + " ";
    expo::AppendValue(sample.value, line);
    lines.push_back(line);
  }
  return lines;
}

// A save job's statistics as QEMU's driver gives them in libvirt 9.0, with the fields this exporter does
// not map among them, and one in an odd type: read by name, whatever their order and numeric type.
TEST(JobStats, FieldsAreReadByNameInBaseUnits) {
  const std::vector<virTypedParameter> params = {
      IntParam(VIR_DOMAIN_JOB_OPERATION, VIR_DOMAIN_JOB_OPERATION_SAVE),
      ULLongParam(VIR_DOMAIN_JOB_TIME_ELAPSED, 12'345),
      ULLongParam(VIR_DOMAIN_JOB_DATA_TOTAL, 1'090'000'000),
      ULLongParam(VIR_DOMAIN_JOB_DATA_PROCESSED, 90'000'000),
      ULLongParam(VIR_DOMAIN_JOB_DATA_REMAINING, 1'000'000'000),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_TOTAL, 1'090'000'000),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_PROCESSED, 90'000'000),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_REMAINING, 1'000'000'000),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_CONSTANT, 7),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_BPS, 33'554'432),
      UIntParam(VIR_DOMAIN_JOB_MEMORY_DIRTY_RATE, 250),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_ITERATION, 2),
      ULLongParam(VIR_DOMAIN_JOB_MEMORY_POSTCOPY_REQS, 0),
      ULLongParam(VIR_DOMAIN_JOB_DISK_TOTAL, 0),
      ULLongParam(VIR_DOMAIN_JOB_DISK_PROCESSED, 0),
      ULLongParam(VIR_DOMAIN_JOB_DISK_REMAINING, 0),
      StringParam(VIR_DOMAIN_JOB_ERRMSG, "none"),
      ULLongParam(VIR_DOMAIN_JOB_DOWNTIME, 300),
      ULLongParam(VIR_DOMAIN_JOB_TIME_REMAINING, 40'500),
  };
  EXPECT_THAT(Lines(metrics::JobSamplesOf(VIR_DOMAIN_JOB_UNBOUNDED, params, "h", "vm")),
              ElementsAre("type 2", "operation 2", "elapsed_s 12.345", "remaining_s 40.5", "data 1.09e+09",
                          "data_done 9e+07", "data_left 1e+09", "memory 1.09e+09", "memory_done 9e+07",
                          "memory_left 1e+09", "disk 0", "disk_done 0", "disk_left 0", "memory_bps 3.3554432e+07",
                          "dirty_pages_ps 250", "iteration 2", "downtime_s 0.3", "postcopy_reqs 0"));
}

// Fields libvirt does not give, or gives as text, give no sample; a domain without a job only its type.
TEST(JobStats, AbsentFieldsAndNoJobGiveNoSamples) {
  const std::vector<virTypedParameter> few = {ULLongParam(VIR_DOMAIN_JOB_TIME_ELAPSED, 5),
                                              StringParam(VIR_DOMAIN_JOB_DATA_TOTAL, "lots")};
  EXPECT_THAT(Lines(metrics::JobSamplesOf(VIR_DOMAIN_JOB_BOUNDED, few, "h", "vm")),
              ElementsAre("type 1", "elapsed_s 0.005"));
  EXPECT_THAT(Lines(metrics::JobSamplesOf(VIR_DOMAIN_JOB_NONE, few, "h", "vm")), ElementsAre("type 0"));
  EXPECT_THAT(Lines(metrics::JobSamplesOf(VIR_DOMAIN_JOB_NONE, {}, "h", "vm")), ElementsAre("type 0"));
}

// Emits given job samples, as the collector does.
class JobSource final : public exporter::Metric {
 public:
  explicit JobSource(std::vector<metrics::JobSample> samples) : samples_(std::move(samples)) {}
  void Collect(expo::SampleSink& sink) const override {
    for (const auto& sample : samples_) families_.Emit(sink, sample);
  }

 private:
  std::vector<metrics::JobSample> samples_;
  metrics::JobFamilies families_;
};

std::string Exposition(std::vector<metrics::JobSample> samples) {
  exporter::Registry sources;
  sources.Register(std::make_shared<JobSource>(std::move(samples)));
  expo::Registry promReg;
  EXPECT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  return expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext("")).body;
}

TEST(JobStats, FamiliesInTheExposition) {
  const std::vector<virTypedParameter> params = {ULLongParam(VIR_DOMAIN_JOB_MEMORY_PROCESSED, 1024),
                                                 ULLongParam(VIR_DOMAIN_JOB_MEMORY_TOTAL, 4096),
                                                 ULLongParam(VIR_DOMAIN_JOB_TIME_REMAINING, 1500)};
  auto samples = metrics::JobSamplesOf(VIR_DOMAIN_JOB_UNBOUNDED, params, "node1", "web");
  const auto idle = metrics::JobSamplesOf(VIR_DOMAIN_JOB_NONE, {}, "node1", "db");
  samples.insert(samples.end(), idle.begin(), idle.end());
  EXPECT_EQ(Exposition(samples),
            R"(# HELP libvirt_domain_job_memory_bytes Memory the job moves in all, in bytes.
# TYPE libvirt_domain_job_memory_bytes gauge
libvirt_domain_job_memory_bytes{host="node1",vm="web"} 4096
# HELP libvirt_domain_job_memory_processed_bytes Memory the job has moved, in bytes.
# TYPE libvirt_domain_job_memory_processed_bytes gauge
libvirt_domain_job_memory_processed_bytes{host="node1",vm="web"} 1024
# HELP libvirt_domain_job_remaining_seconds Time the job expects to take still, in seconds.
# TYPE libvirt_domain_job_remaining_seconds gauge
libvirt_domain_job_remaining_seconds{host="node1",vm="web"} 1.5
# HELP libvirt_domain_job_type Type of the domain's current job, libvirt's virDomainJobType number (no unit); 0: none.
# TYPE libvirt_domain_job_type gauge
libvirt_domain_job_type{host="node1",vm="db"} 0
libvirt_domain_job_type{host="node1",vm="web"} 2
)");
}

// The job calls of two domains, handles that are addresses of the fake's own: "failing" runs out of memory
// in its first query, which a real daemon cannot be made to do. Every reference taken is counted until it
// is given back. The calls of a scrape are never made: the queries are started on a connection directly.
class JobCallsOnly final : public FailingLibvirt {
 public:
  virDomainPtr failing() { return reinterpret_cast<virDomainPtr>(&domains_[0]); }
  virDomainPtr idle() { return reinterpret_cast<virDomainPtr>(&domains_[1]); }
  virConnectPtr conn() { return reinterpret_cast<virConnectPtr>(&conn_); }
  [[nodiscard]] int references() const { return references_; }

  Result<virConnectPtr> ConnectRef(virConnectPtr conn) override {
    ++references_;
    return conn;
  }
  Result<virDomainPtr> DomainRef(virDomainPtr dom) override {
    ++references_;
    return dom;
  }
  void ConnectClose(virConnectPtr /*conn*/) override { --references_; }
  void DomainFree(virDomainPtr /*dom*/) override { --references_; }
  Result<metrics::JobStatsList> DomainGetJobStats(virDomainPtr dom) override {
    if (dom == failing() && !failed_.exchange(true)) throw std::bad_alloc();
    return metrics::JobStatsList{};
  }

 private:
  int conn_ = 0;
  std::array<int, 2> domains_{};
  std::atomic<int> references_{0};
  std::atomic<bool> failed_{false};
};

// A query that throws on its detached thread costs its domain's samples in that scrape only: the process
// goes on, the other domain answers, the domain is queried again in the next scrape, and every reference
// is given back.
TEST(JobStats, AQueryThatFailsCostsOnlyItsDomainsSamplesOnce) {
  auto api = std::make_shared<JobCallsOnly>();
  const metrics::JobQueries queries(api);
  const std::vector<metrics::JobDomain> domains = {{api->failing(), "failing", "uuid-1"},
                                                   {api->idle(), "idle", "uuid-2"}};
  const auto scrape = [&] {
    const auto batch = queries.Start(api->conn(), "node1", domains);
    return metrics::AwaitJobSamples(batch, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  };
  EXPECT_THAT(scrape(), ElementsAre(metrics::JobSample{0, "node1", "idle", 0}));
  EXPECT_THAT(scrape(), ::testing::UnorderedElementsAre(metrics::JobSample{0, "node1", "failing", 0},
                                                        metrics::JobSample{0, "node1", "idle", 0}));
  EXPECT_TRUE(Eventually([&] { return api->references() == 0; }, std::chrono::seconds(10))) << api->references();
}

// A scrape's queries over the fake: each domain that may be running gives its job as libvirt does, a
// shut-off one is not asked, and once the queries end every reference and parameter list is given back,
// the connection that outlived the scrape closed last.
TEST(JobStats, AScrapesQueriesGiveEverythingBackWithTheConnectionLast) {
  auto hv = std::make_shared<FakeLibvirt>();
  hv->domains = {{.name = "web",
                  .params = CpuParams(1),
                  .uuid = "uuid-web",
                  .job_type = VIR_DOMAIN_JOB_UNBOUNDED,
                  .job = {ULLongParam(VIR_DOMAIN_JOB_TIME_ELAPSED, 1500)}},
                 {.name = "db", .params = CpuParams(2), .uuid = "uuid-db"},
                 {.name = "off", .params = {IntParam("state.state", VIR_DOMAIN_SHUTOFF)}, .uuid = "uuid-off"}};
  const metrics::JobQueries queries(hv);
  metrics::ScrapePlan plan;
  plan.jobs = true;
  const auto scraped = metrics::RunScrape(*hv, {"qemu:///system", plan}, &queries);
  EXPECT_THAT(metrics::AwaitJobSamples(scraped.jobs, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              ::testing::UnorderedElementsAre(metrics::JobSample{0, "node1", "web", VIR_DOMAIN_JOB_UNBOUNDED},
                                              metrics::JobSample{2, "node1", "web", 1.5},
                                              metrics::JobSample{0, "node1", "db", VIR_DOMAIN_JOB_NONE}));
  EXPECT_TRUE(Eventually([&] { return hv->Idle(); }, std::chrono::seconds(10)));
  hv->ExpectAllReleased();
  EXPECT_THAT(hv->Calls(), ::testing::Not(::testing::Contains("job stats off")));
}

struct WaitersCase {
  const char* name;
  std::size_t waiters;   // scrapes sharing the batch
  std::size_t given_up;  // of them, those whose deadline passed
  bool abandoned;        // the queries not started yet are given up
};

class JobBatchWaiters : public ::testing::TestWithParam<WaitersCase> {};

// Scrapes that share a round share its batch: a scrape whose deadline passes gives up its own wait only,
// and the queries not started yet are given up once every scrape of the round has stopped waiting.
TEST_P(JobBatchWaiters, GiveUpTheQueriesOnlyOnceEveryOneHasGivenUp) {
  using Clock = metrics::JobBatch::Clock;
  metrics::JobBatch batch(2);
  batch.ExpectWaiters(GetParam().waiters);
  for (std::size_t i = 0; i < GetParam().given_up; ++i) {
    EXPECT_EQ(batch.Wait(Clock::now() + std::chrono::milliseconds(1)).unanswered, 2U);
  }
  EXPECT_EQ(batch.Abandoned(), GetParam().abandoned);

  // A scrape still waiting gets what answers after the others gave up.
  batch.Answer({{0, "node1", "web", 0}});
  batch.Answer({{0, "node1", "db", 0}});
  const auto tally = batch.Wait(Clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(tally.samples.size(), 2U);
  EXPECT_EQ(tally.unanswered, 0U);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobBatchWaiters,
                         ::testing::Values(WaitersCase{"one_scrape_gave_up", 1, 1, true},
                                           WaitersCase{"one_of_two_gave_up", 2, 1, false},
                                           WaitersCase{"both_gave_up", 2, 2, true},
                                           WaitersCase{"one_of_three_gave_up", 3, 1, false},
                                           WaitersCase{"none_gave_up", 2, 0, false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace corvane::testing
