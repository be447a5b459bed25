/*
 * Runs each bounded scrape on a detached thread and lets the caller stop waiting at its deadline.
 * `StartWorker` takes one of a fixed number of places and starts `RunWorker`, which scrapes, frees
 * the place and delivers to a promise or to a shared round's duty. The count of places taken is
 * the state that callers and workers share. Shared scrapes go through the round table first, and
 * only the holder of the duty starts any work.
 */
#include "metrics/scrape_bound.hpp"

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "common/duration.hpp"
#include "logger/logger.hpp"
#include "metrics/cpu_scrape.hpp"

namespace corvane::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Takes a place among `limit` workers; false when all are taken.
bool TakePlace(std::atomic<int>& outstanding, int limit) {
  // A failed exchange reloads `current`, so the limit is checked again on the fresh value. With a
  // limit of 4 and 3 places taken, two racing callers both read 3; one stores 4, the other then
  // sees 4 and returns false. Relaxed order is enough because the counter guards no other data:
  // results travel through the promise.
  int current = outstanding.load(std::memory_order_relaxed);
  do {
    if (current >= limit) return false;
  } while (!outstanding.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return true;
}

// What one scrape gave: its samples, or what it threw.
struct Outcome {
  ScrapedSamples samples;
  // Null unless the scrape threw. The samples may then hold what was gathered before the failure,
  // and `Deliver` leaves them out.
  std::exception_ptr failure;
};

Outcome RunScrape(LibvirtApi& api, const std::string& uri, const StatsRequest& request, bool read_versions,
                  const JobQueries* jobs) {
  Outcome outcome;
  try {
    // The callbacks append to the local `outcome` by reference, so they must not be used after
    // this function returns.
    outcome.samples.outcome = ScrapeDomains(
        api, uri, request,
        [&](const std::string& host, const std::string& vm, double value) {
          outcome.samples.cpu.push_back({host, vm, value});
        },
        [&](StatSample sample) { outcome.samples.stats.push_back(std::move(sample)); }, read_versions,
        [&](PoolSample sample) { outcome.samples.pools.push_back(std::move(sample)); }, jobs);
  } catch (...) {
    // An exception that escaped a detached thread would end the process, so it is carried to the
    // waiting scrape instead.
    outcome.failure = std::current_exception();
  }
  return outcome;
}

// Hands an outcome to a promise of the samples or to a round's duty.
template <typename Result>
void Deliver(Outcome outcome, Result& result) {
  if (outcome.failure) {
    result.set_exception(outcome.failure);
  } else {
    result.set_value(std::move(outcome.samples));
  }
}

// The body of a worker thread. It owns every argument, so nothing it touches goes away before it ends.
template <typename Result>
void RunWorker(std::shared_ptr<LibvirtApi> api, std::shared_ptr<const JobQueries> jobs, std::string uri,
               StatsRequest request, bool read_versions, std::shared_ptr<std::atomic<int>> outstanding, Result result) {
  Outcome outcome = RunScrape(*api, uri, request, read_versions, jobs.get());
  // The scrape has released everything and closed its connection: the place is free again.
  outstanding->fetch_sub(1, std::memory_order_relaxed);
  // Delivered only after the place is free, so a caller woken by this result can start its next
  // scrape without being refused for the place this one held.
  Deliver(std::move(outcome), result);
}

// Starts a worker that delivers to `result`; false, with the reason logged, when none could start.
template <typename Result>
bool StartWorker(const std::shared_ptr<LibvirtApi>& api, const std::shared_ptr<const JobQueries>& jobs,
                 const std::string& uri, const StatsRequest& request, bool read_versions,
                 const std::shared_ptr<std::atomic<int>>& outstanding, Result result) {
  // A scrape beyond the limit is refused at once rather than queued.
  if (!TakePlace(*outstanding, BoundedScrapes::kMaxOutstanding)) {
    logger::Errorf("Skipped libvirt: {} earlier scrapes are still waiting for it; no hypervisor samples in this scrape",
                   BoundedScrapes::kMaxOutstanding);
    return false;
  }
  try {
    // `std::thread` copies or moves its arguments before the constructor returns, so the
    // references passed in need not outlive this call. Detaching lets the caller leave at its
    // deadline while the thread is still held up in libvirt.
    std::thread(RunWorker<Result>, api, jobs, uri, request, read_versions, outstanding, std::move(result)).detach();
  } catch (const std::exception& e) {  // no thread to be had, or no memory: the place is free again
    // `RunWorker` never ran, so the place taken above must be given back here.
    outstanding->fetch_sub(1, std::memory_order_relaxed);
    logger::Errorf("Skipped libvirt: cannot start a thread for it: {}; no hypervisor samples in this scrape", e.what());
    return false;
  }
  return true;
}

std::string Rounded(Clock::duration waited) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(waited));
}

}  // namespace

// The counter is held by shared ownership because a detached worker may still decrement it after
// this object is gone.
BoundedScrapes::BoundedScrapes(std::shared_ptr<LibvirtApi> api, std::shared_ptr<const JobQueries> jobs)
    : api_(std::move(api)), jobs_(std::move(jobs)), outstanding_(std::make_shared<std::atomic<int>>(0)) {}

// A snapshot: workers may start or finish while the caller looks at it.
int BoundedScrapes::Outstanding() const noexcept { return outstanding_->load(std::memory_order_relaxed); }

std::vector<CpuSample> BoundedScrapes::Scrape(const std::string& uri, Clock::time_point deadline) const {
  return Scrape(uri, StatsRequest{}, deadline).cpu;
}

ScrapedSamples BoundedScrapes::Scrape(const std::string& uri, const StatsRequest& request, Clock::time_point deadline,
                                      bool read_versions) const {
  const auto started = Clock::now();
  std::promise<ScrapedSamples> promise;
  std::future<ScrapedSamples> result = promise.get_future();
  // A refused scrape returns default samples at once: down, with a duration of zero.
  if (!StartWorker(api_, jobs_, uri, request, read_versions, outstanding_, std::move(promise))) return {};
  if (result.wait_until(deadline) != std::future_status::ready) {
    ScrapedSamples given_up;
    given_up.outcome.duration = Clock::now() - started;
    logger::Errorf("Gave up waiting for libvirt after {}; no hypervisor samples in this scrape",
                   Rounded(given_up.outcome.duration));
    return given_up;
  }
  // Rethrows here, on the caller's thread, what the scrape threw on the worker.
  return result.get();
}

RoundResult BoundedScrapes::ScrapeShared(const std::string& uri, const StatsRequest& request,
                                         std::optional<Clock::time_point> deadline, bool read_versions) const {
  const auto started = Clock::now();
  // `read_versions` is not part of the key, so a scrape that joins gets the versions only if the
  // starter asked for them.
  RoundTicket ticket = rounds_.Join({uri, request});
  if (!ticket.duty) logger::Debugf("Sharing the libvirt round already in flight");
  if (ticket.duty && !deadline) {
    // Runs on the calling thread and takes no place, so the limit does not apply. The starter then
    // reads the result from the ticket like every other scrape, failures included.
    Deliver(RunScrape(*api_, uri, request, read_versions, jobs_.get()), *ticket.duty);
  } else if (ticket.duty &&
             !StartWorker(api_, jobs_, uri, request, read_versions, outstanding_, std::move(*ticket.duty))) {
    // The duty was moved into the failed start and dropped there; its destructor gives the scrapes
    // that joined a null result, so they do not wait forever.
    return nullptr;
  }
  // Only this scrape stops waiting; the round goes on for the others that share it.
  if (deadline && ticket.result.wait_until(*deadline) != std::future_status::ready) {
    logger::Errorf("Gave up waiting for libvirt after {}; no hypervisor samples in this scrape",
                   Rounded(Clock::now() - started));
    return nullptr;
  }
  RoundResult result = ticket.result.get();
  if (!result) {
    logger::Errorf(
        "Skipped libvirt: the scrape whose libvirt work this one shared could not start it; no "
        "hypervisor samples in this scrape");
  }
  return result;
}

}  // namespace corvane::metrics
