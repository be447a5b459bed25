// Job statistics against a real libvirtd: a domain of the test's own in a memory-only dump into a pipe
// that the test reads, whose figures in a scrape must be those of `virsh domjobinfo` around it: equal
// while the test does not read, between the two while it does. Every other domain has no job.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "metrics/scrape/job_queries.hpp"
#include "metrics/scrape/pipeline.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using Figures = std::map<std::string, double>;  // by family name

// One scrape with jobs on, waited for as long as its queries take: each domain's job figures.
std::map<std::string, Figures> ScrapeJobs() {
  auto api = std::make_shared<metrics::NativeLibvirtApi>();
  const metrics::JobQueries queries(api);
  config::LibvirtSettings setting{.Present = true, .Stats = std::nullopt};
  setting.Jobs = true;
  const auto scraped = metrics::RunScrape(*api, {kSystemUri, metrics::NewScrapePlan(setting)}, &queries);
  std::map<std::string, Figures> jobs;
  const auto patiently = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (const auto& sample : metrics::AwaitJobSamples(scraped.jobs, patiently)) {
    jobs[sample.vm][std::string(metrics::JobFamilyName(sample.family))] = sample.value;
  }
  return jobs;
}

double Field(const std::map<std::string, std::string>& info, const std::string& name) {
  return info.contains(name) ? std::stod(info.at(name)) : -1;
}

// The job of `domain` once it runs and its memory figures stand still between two looks.
std::map<std::string, std::string> SettledJob(const std::string& domain) {
  std::map<std::string, std::string> settled;
  Eventually([&] {
    const auto first = JobInfo(domain);
    if (Field(first, "Job type") != static_cast<double>(VIR_DOMAIN_JOB_UNBOUNDED) ||
        Field(first, "memory_processed") <= 0)
      return false;
    settled = JobInfo(domain);
    return settled.at("memory_processed") == first.at("memory_processed");
  });
  return settled;
}

TEST(JobStatsHypervisor, DumpFiguresMatchVirshDomjobinfo) {
  metrics::SilenceLibvirtErrorPrinting();
  if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
  const TempDir dir;
  const TransientDomain domain("corvane-test-jobs-" + std::to_string(::getpid()));
  DumpIntoPipe dump(domain.name(), dir.Path("dump.pipe"));
  ASSERT_TRUE(dump.ready());

  // Not read: the figures stand still, and the scrape's are virsh's.
  const auto before = SettledJob(domain.name());
  ASSERT_FALSE(before.empty()) << Virsh("domjobinfo --rawstats " + domain.name());
  auto jobs = ScrapeJobs();
  const auto after = JobInfo(domain.name());
  const Figures& job = jobs[domain.name()];
  EXPECT_EQ(job.at("libvirt_domain_job_type"), static_cast<double>(VIR_DOMAIN_JOB_UNBOUNDED));
  EXPECT_EQ(job.at("libvirt_domain_job_operation"), static_cast<double>(VIR_DOMAIN_JOB_OPERATION_DUMP));
  for (const auto& [field, family] :
       std::map<std::string, std::string>{{"memory_total", "libvirt_domain_job_memory_bytes"},
                                          {"memory_processed", "libvirt_domain_job_memory_processed_bytes"},
                                          {"memory_remaining", "libvirt_domain_job_memory_remaining_bytes"}}) {
    EXPECT_EQ(Field(before, field), Field(after, field)) << field;
    EXPECT_EQ(job.at(family), Field(before, field)) << family;
  }
  EXPECT_GE(job.at("libvirt_domain_job_elapsed_seconds"), Field(before, "time_elapsed") / 1000);
  EXPECT_LE(job.at("libvirt_domain_job_elapsed_seconds"), Field(after, "time_elapsed") / 1000);
  // Fields a dump does not give, none either.
  EXPECT_FALSE(job.contains("libvirt_domain_job_data_bytes"));
  EXPECT_FALSE(job.contains("libvirt_domain_job_memory_iteration"));

  // Read while the scrape runs: its figures lie between virsh's before and after. A few MiB only, so that
  // the dump of the domain's memory goes on past the test.
  std::atomic<bool> reading = true;
  std::jthread reader([&] {
    for (std::size_t read = 0; read < 6U << 20U;) read += dump.Read(64U << 10U);
    reading = false;
  });
  const auto moving = JobInfo(domain.name());
  jobs = ScrapeJobs();
  const auto later = JobInfo(domain.name());
  reader.join();
  const double processed = jobs[domain.name()].at("libvirt_domain_job_memory_processed_bytes");
  EXPECT_GE(processed, Field(moving, "memory_processed"));
  EXPECT_LE(processed, Field(later, "memory_processed"));
  EXPECT_GT(SettledJob(domain.name()).at("memory_processed"), before.at("memory_processed"));
  EXPECT_FALSE(reading);

  // The other running domains have no job: their type, 0, alone.
  for (const std::string& other : RunningDomains()) {
    if (other == domain.name()) continue;
    EXPECT_EQ(jobs[other], (Figures{{"libvirt_domain_job_type", 0}})) << other;
  }
}

}  // namespace
}  // namespace corvane::testing
