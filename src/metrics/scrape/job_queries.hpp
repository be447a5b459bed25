#pragma once
// The job queries of a scrape: one virDomainGetJobStats call per running domain.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_worker.hpp"
#include "metrics/families/job_families.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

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

  // Says how many scrapes will wait for the batch (one unless said otherwise): scrapes that share one
  // round share its batch.
  void ExpectWaiters(std::size_t waiters);

  // Waits until every query answered or was skipped, or until `deadline`. When every scrape that waits for
  // the batch has waited in vain, the queries not started yet are given up.
  Tally Wait(Clock::time_point deadline);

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
  std::size_t waiters_ = 1;
  bool abandoned_ = false;
};

// How long a scrape without a deadline waits for its job queries: a query that hangs (QEMU does not
// answer) must not hold the scrape for ever.
inline constexpr std::chrono::seconds kJobWaitWithoutDeadline{10};

// Waits for `batch` as JobBatch::Wait does, until `deadline` or, without one, kJobWaitWithoutDeadline from
// now, and returns its samples; a query given up on or skipped logs one error line for the scrape. A null
// batch gives nothing.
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
  // The threads of all scrapes together, stuck ones included, past which a scrape's queries are skipped.
  static constexpr ThreadKind kWorkers{"job queries", 8, kLibvirtCallStackBytes};
  static constexpr int kMaxThreads = kWorkers.threads;

  explicit JobQueries(std::shared_ptr<LibvirtApi> api);

  // Starts one query per domain of `domains` on `conn`, whose handles need to live only until this
  // returns. A domain or connection that cannot be held is skipped.
  [[nodiscard]] std::shared_ptr<JobBatch> Start(virConnectPtr conn, const std::string& host,
                                                const std::vector<JobDomain>& domains) const;

 private:
  std::shared_ptr<LibvirtApi> api_;
  std::shared_ptr<detail::JobPlaces> places_;
  BoundedWorker worker_{kWorkers};
};

}  // namespace corvane::metrics
