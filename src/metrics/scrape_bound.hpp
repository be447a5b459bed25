#pragma once
// Scrapes that stop waiting for libvirt at a deadline. A libvirt call cannot be cancelled, so the scrape
// runs on a worker thread while the caller waits for it until the deadline. A worker that was given up on
// finishes in the background: when libvirt returns, it releases everything and closes its connection.
//
// Workers are detached, and safe whenever the process ends: each holds by shared ownership all it uses
// (the libvirt layer, its result slot, the count of workers, the table of shared rounds) beside the
// process-wide logger and libvirt's own state, neither of which is ever torn down. A worker still stuck
// in libvirt when the process ends is ended with it, like a request still running past the shutdown
// deadline. The count keeps a hung daemon from piling up threads and connections without bound.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "metrics/job_stats.hpp"
#include "metrics/libvirt_api.hpp"
#include "metrics/scrape_samples.hpp"
#include "metrics/shared_rounds.hpp"
#include "metrics/stats_request.hpp"

namespace corvane::metrics {

// Runs bounded scrapes and counts their workers. Safe for concurrent use.
class BoundedScrapes {
 public:
  // Workers still running past which a bounded scrape skips libvirt at once: what a hung daemon can cost
  // is this many threads and connections.
  static constexpr int kMaxOutstanding = 4;

  // `jobs` runs the job queries of the requests that ask for them; none: such requests get none.
  explicit BoundedScrapes(std::shared_ptr<LibvirtApi> api, std::shared_ptr<const JobQueries> jobs = nullptr);

  // Scrapes `uri` as `request` says (see ScrapeDomains) on a worker thread and waits for it until
  // `deadline`. Returns the worker's samples when it finished in time. Otherwise returns none and logs one
  // error line: that it gave up and after how long, or why libvirt was skipped (kMaxOutstanding workers
  // still running, or no thread to be had). An exception thrown by the scrape in time is rethrown here.
  [[nodiscard]] ScrapedSamples Scrape(const std::string& uri, const StatsRequest& request,
                                      std::chrono::steady_clock::time_point deadline, bool read_versions = false) const;

  // The same with the default request: the CPU samples.
  [[nodiscard]] std::vector<CpuSample> Scrape(const std::string& uri,
                                              std::chrono::steady_clock::time_point deadline) const;

  // The scrape of `Scrape`, joined to the round in flight that asks libvirt the same, if any (see
  // RoundTable). Waits for the round until `deadline` and then answers as `Scrape` does, with a null
  // result; without a deadline it waits as long as the round takes, and a round it starts runs on the
  // calling thread. An exception of the round reaches every scrape that waits for it in time.
  // The round's starter decides whether it reads libvirt's versions (`read_versions`).
  [[nodiscard]] RoundResult ScrapeShared(const std::string& uri, const StatsRequest& request,
                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                         bool read_versions = false) const;

  // Workers started and not finished yet.
  [[nodiscard]] int Outstanding() const noexcept;

  // Scrapes that joined the shared rounds in flight, their starters included.
  [[nodiscard]] std::size_t SharingScrapes() const { return rounds_.Joined(); }

 private:
  std::shared_ptr<LibvirtApi> api_;
  std::shared_ptr<const JobQueries> jobs_;
  // The one state that overlapping scrapes share: the bound holds across all of them. Workers hold it
  // too, since they may outlive the scrape that started them, and this object as well.
  std::shared_ptr<std::atomic<int>> outstanding_;
  RoundTable rounds_;
};

}  // namespace corvane::metrics
