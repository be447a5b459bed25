/*
 * Runs libvirt rounds on the bounded worker while callers wait on a future, at most until their
 * deadline. `Start` gives the worker the round and a receiver, either a plain promise or the duty
 * of a shared round; `Deliver` fits both because they share the names `set_value` and
 * `set_exception`. `ScrapeShared` joins the round table first, and only the scrape that gets the
 * duty runs the round; the others wait for the same result.
 */
#include "metrics/scrape/scrape_bound.hpp"

#include <exception>
#include <future>
#include <utility>

#include "common/duration.hpp"
#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

using Clock = std::chrono::steady_clock;

std::string Rounded(Clock::duration waited) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(waited));
}

// Hands a round's samples, or what it threw, to a promise of the samples or to a round's duty.
template <typename Receiver>
void Deliver(Receiver& receiver, ScrapedSamples& samples, const std::exception_ptr& failure) {
  if (failure) {
    receiver.set_exception(failure);
  } else {
    receiver.set_value(std::move(samples));
  }
}

// `up` keeps its default of false, which marks the samples as down. The outcome keeps the exact
// wait; only the log line is rounded to milliseconds.
ScrapedSamples GivenUp(Clock::duration waited) {
  ScrapedSamples given_up;
  given_up.outcome.duration = waited;
  logger::Errorf("Gave up waiting for libvirt after {}; no hypervisor samples in this scrape", Rounded(waited));
  return given_up;
}

}  // namespace

BoundedScrapes::BoundedScrapes(std::shared_ptr<LibvirtApi> api, std::shared_ptr<const JobQueries> jobs)
    : api_(std::move(api)), jobs_(std::move(jobs)) {}

template <typename Receiver>
bool BoundedScrapes::Start(const RoundRequest& request, std::shared_ptr<Receiver> receiver) const {
  std::optional<WorkerRefusal> refused;
  try {
    // The first callback fills this slot and the second empties it. Both hold everything they use
    // by value or shared ownership, so the caller may return at its deadline while the round still
    // runs.
    auto samples = std::make_shared<ScrapedSamples>();
    refused = worker_.Start(
        [api = api_, jobs = jobs_, request, samples] { *samples = RunScrape(*api, request, jobs.get()); },
        [samples, receiver](const std::exception_ptr& failure) { Deliver(*receiver, *samples, failure); });
  } catch (const std::exception& e) {  // no memory for the round's slot
    refused = WorkerRefusal{.full = false, .reason = e.what()};
  }
  if (!refused) return true;
  if (refused->full) {
    logger::Errorf("Skipped libvirt: {} earlier scrapes are still waiting for it; no hypervisor samples in this scrape",
                   kMaxOutstanding);
  } else {
    logger::Errorf("Skipped libvirt: cannot start a thread for it: {}; no hypervisor samples in this scrape",
                   refused->reason);
  }
  return false;
}

std::vector<CpuSample> BoundedScrapes::Scrape(const std::string& uri, Clock::time_point deadline) const {
  return Scrape(RoundRequest{uri}, deadline).cpu;
}

ScrapedSamples BoundedScrapes::Scrape(const RoundRequest& request, Clock::time_point deadline) const {
  const auto started = Clock::now();
  auto promise = std::make_shared<std::promise<ScrapedSamples>>();
  std::future<ScrapedSamples> result = promise->get_future();
  if (!Start(request, std::move(promise))) return {};
  // Dropping the future here does not stop the round: the worker's receiver keeps the promise
  // alive, and a late result simply goes unread.
  if (result.wait_until(deadline) != std::future_status::ready) return GivenUp(Clock::now() - started);
  return result.get();
}

RoundResult BoundedScrapes::ScrapeShared(const RoundRequest& request, std::optional<Clock::time_point> deadline) const {
  const auto started = Clock::now();
  RoundTicket ticket = rounds_.Join({request.uri, request.plan});
  if (!ticket.duty) logger::Debugf("Sharing the libvirt round already in flight");
  // Without a deadline the starter runs the round itself and takes no worker place. What it throws
  // is caught, so that the scrapes that joined get it too; the starter meets it again at
  // `ticket.result.get()`.
  if (ticket.duty && !deadline) {
    ScrapedSamples samples;
    std::exception_ptr failure;
    try {
      samples = RunScrape(*api_, request, jobs_.get());
    } catch (...) {
      failure = std::current_exception();
    }
    Deliver(*ticket.duty, samples, failure);
  } else if (ticket.duty && !Start(request, std::make_shared<RoundDuty>(std::move(*ticket.duty)))) {
    return nullptr;
  }
  if (deadline && ticket.result.wait_until(*deadline) != std::future_status::ready) {
    // Lowers the count of waiting scrapes that the duty passes on to the job queries. `GivenUp` is
    // then called for its log line alone.
    rounds_.GiveUp(ticket);
    (void)GivenUp(Clock::now() - started);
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
