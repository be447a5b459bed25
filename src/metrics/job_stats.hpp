#pragma once
// The progress of the domains' jobs (migrations, saves, dumps): one virDomainGetJobStats call per running
// domain in each scrape, and the families it feeds.
//
// A job query cannot be cancelled, and one asks QEMU's monitor while the domain has an active job, which
// hangs while QEMU does not answer. So the queries of a scrape run concurrently on a few detached threads
// of their own, apart from the scrape's own worker, and the scrape waits for them only until its
// deadline. Each query holds its own references to its domain and connection, so one that outlives its
// scrape stays valid and releases them when libvirt returns. A domain whose earlier query still waits is
// skipped, and the threads of all scrapes together are bounded, so a hung daemon cannot pile them up.

#include <libvirt/libvirt.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expo/model.hpp"
#include "metrics/libvirt_api.hpp"
#include "metrics/metrics.hpp"

namespace corvane::metrics {

// One sample of a job family: the family's position among the job families (libvirt_domain_job_type
// first), labels host and vm.
struct JobSample {
  std::uint8_t family = 0;
  std::string host;
  std::string vm;
  double value = 0;

  friend bool operator==(const JobSample&, const JobSample&) = default;
};

// The name of a job family, by its position.
std::string_view JobFamilyName(std::uint8_t family);

// The samples of one domain's job statistics: `type` (virDomainJobType) as libvirt_domain_job_type, then
// for a job one sample per field that `params` carries, found by libvirt's parameter name and converted
// to base units. A domain without a job (VIR_DOMAIN_JOB_NONE) gives the type only; a field that is absent
// or not a number gives no sample.
std::vector<JobSample> JobSamplesOf(int type, std::span<const virTypedParameter> params, const std::string& host,
                                    const std::string& vm);

// A domain whose job to query: its handle in the scrape, its name, and its UUID, which tells it apart
// across scrapes and connections.
struct JobDomain {
  virDomainPtr dom = nullptr;
  std::string vm;
  std::string uuid;
};

// The job queries of one scrape, shared by the scrape and the queries' threads. Safe for concurrent use.
class JobBatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit JobBatch(std::size_t queries);

  // What the scrape got: the samples of the queries that answered, the count that did not answer in time
  // and the count skipped (their domain's earlier query still waits, or no thread could take them).
  struct Tally {
    std::vector<JobSample> samples;
    std::size_t unanswered = 0;
    std::size_t skipped = 0;
  };

  // Waits until every query answered or was skipped, or until `deadline` (none: as long as it takes).
  // Waiting in vain gives up the queries not started yet.
  Tally Wait(std::optional<Clock::time_point> deadline);

  // Called by the queries' threads.
  void Answer(std::vector<JobSample> samples);
  void Skip(std::size_t count = 1);
  [[nodiscard]] bool Abandoned();

 private:
  std::mutex mu_;
  std::condition_variable settled_;
  std::vector<JobSample> samples_;
  std::size_t pending_;
  std::size_t skipped_ = 0;
  bool abandoned_ = false;
};

// Waits for `batch` as JobBatch::Wait does and returns its samples; a query given up on or skipped logs
// one error line for the scrape. A null batch gives nothing.
std::vector<JobSample> AwaitJobSamples(const std::shared_ptr<JobBatch>& batch,
                                       std::optional<JobBatch::Clock::time_point> deadline);

namespace detail {
struct JobPlaces;
}  // namespace detail

// Starts the job queries of scrapes and bounds their threads. Safe for concurrent use; the threads hold
// by shared ownership all they use, so they may outlive this object.
class JobQueries {
 public:
  // Threads that one scrape's queries run on.
  static constexpr int kThreadsPerScrape = 4;
  // Threads of all scrapes together, stuck ones included, past which a scrape's queries are skipped.
  static constexpr int kMaxThreads = 8;

  explicit JobQueries(std::shared_ptr<LibvirtApi> api);

  // Starts one query per domain of `domains` on `conn`, whose handles need to live only until this
  // returns. A domain or connection that cannot be held is skipped.
  [[nodiscard]] std::shared_ptr<JobBatch> Start(virConnectPtr conn, const std::string& host,
                                                const std::vector<JobDomain>& domains) const;

 private:
  std::shared_ptr<LibvirtApi> api_;
  std::shared_ptr<detail::JobPlaces> places_;
};

// The libvirt_domain_job_* families, labels host and vm.
class JobFamilies {
 public:
  JobFamilies();

  void Emit(expo::SampleSink& sink, const JobSample& sample) const;

 private:
  std::vector<baseMetrics> families_;
};

}  // namespace corvane::metrics
