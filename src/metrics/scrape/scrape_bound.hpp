#pragma once
// Scrapes that stop waiting for libvirt at a deadline. A libvirt call cannot be cancelled, so the scrape's
// pipeline runs on a thread of the bounded worker while the caller waits for it until the deadline. A
// round that was given up on finishes in the background: when libvirt returns, it releases everything and
// closes its connection.
//
// The worker's threads hold by shared ownership all they use (the libvirt layer, the job queries, the
// result slot, the table of shared rounds) beside the process-wide logger and libvirt's own state, neither
// of which is ever torn down. A thread still stuck in libvirt when the process ends is ended with it, like
// a request still running past the shutdown deadline. The worker's bound keeps a hung daemon from piling
// up threads and connections.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_worker.hpp"
#include "metrics/libvirt/libvirt_api.hpp"
#include "metrics/scrape/job_queries.hpp"
#include "metrics/scrape/pipeline.hpp"
#include "metrics/scrape/scrape_samples.hpp"
#include "metrics/scrape/shared_rounds.hpp"

namespace corvane::metrics {

// Runs bounded scrapes. Safe for concurrent use.
class BoundedScrapes {
 public:
  // Rounds still running past which a bounded scrape skips libvirt at once: what a hung daemon can cost is
  // this many threads and connections.
  static constexpr ThreadKind kWorkers{"scrape workers", 4, kLibvirtCallStackBytes};
  static constexpr int kMaxOutstanding = kWorkers.threads;

  // `jobs` runs the job queries of the plans that ask for them; none: such plans get none.
  explicit BoundedScrapes(std::shared_ptr<LibvirtApi> api, std::shared_ptr<const JobQueries> jobs = nullptr);

  // Runs the round (see RunScrape) on a worker thread and waits for it until `deadline`. Returns its samples
  // when it finished in time. Otherwise returns none, down, with the time waited, and logs one error line:
  // that it gave up and after how long, or why libvirt was skipped (kMaxOutstanding rounds still running,
  // or no thread to be had). An exception thrown by the round in time is rethrown here.
  [[nodiscard]] ScrapedSamples Scrape(const RoundRequest& request,
                                      std::chrono::steady_clock::time_point deadline) const;

  // The same with the default plan: the CPU samples.
  [[nodiscard]] std::vector<CpuSample> Scrape(const std::string& uri,
                                              std::chrono::steady_clock::time_point deadline) const;

  // The round of `Scrape`, joined to the round in flight that asks libvirt the same, if any (see
  // RoundTable). Waits for the round until `deadline` and then answers as `Scrape` does, with a null result;
  // without a deadline it waits as long as the round takes, and a round it starts runs on the calling
  // thread. An exception of the round reaches every scrape that waits for it in time. The round's starter
  // decides whether it reads libvirt's versions.
  [[nodiscard]] RoundResult ScrapeShared(const RoundRequest& request,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) const;

  // Rounds started on the worker and not finished yet.
  [[nodiscard]] int Outstanding() const noexcept { return worker_.Running(); }

  // Scrapes that joined the shared rounds in flight, their starters included.
  [[nodiscard]] std::size_t SharingScrapes() const { return rounds_.Joined(); }

 private:
  // Starts the round on the worker, delivering to `receiver`; false, with the reason logged, when it could
  // not start.
  template <typename Receiver>
  bool Start(const RoundRequest& request, std::shared_ptr<Receiver> receiver) const;

  std::shared_ptr<LibvirtApi> api_;
  std::shared_ptr<const JobQueries> jobs_;
  BoundedWorker worker_{kWorkers};
  RoundTable rounds_;
};

}  // namespace corvane::metrics
