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
  int current = outstanding.load(std::memory_order_relaxed);
  do {
    if (current >= limit) return false;
  } while (!outstanding.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return true;
}

// The body of a worker thread. It owns every argument, so nothing it touches goes away before it ends.
void RunWorker(std::shared_ptr<LibvirtApi> api, std::string uri, StatsRequest request, bool read_versions,
               std::shared_ptr<std::atomic<int>> outstanding, std::promise<ScrapedSamples> result) {
  ScrapedSamples samples;
  std::exception_ptr failure;
  try {
    samples.outcome = ScrapeDomains(
        *api, uri, request,
        [&](const std::string& host, const std::string& vm, double value) { samples.cpu.push_back({host, vm, value}); },
        [&](StatSample sample) { samples.stats.push_back(std::move(sample)); }, read_versions);
  } catch (...) {
    failure = std::current_exception();
  }
  // The scrape has released everything and closed its connection: the place is free again.
  outstanding->fetch_sub(1, std::memory_order_relaxed);
  if (failure) {
    result.set_exception(failure);
  } else {
    result.set_value(std::move(samples));
  }
}

std::string Rounded(Clock::duration waited) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(waited));
}

}  // namespace

BoundedScrapes::BoundedScrapes(std::shared_ptr<LibvirtApi> api)
    : api_(std::move(api)), outstanding_(std::make_shared<std::atomic<int>>(0)) {}

int BoundedScrapes::Outstanding() const noexcept { return outstanding_->load(std::memory_order_relaxed); }

std::vector<CpuSample> BoundedScrapes::Scrape(const std::string& uri, Clock::time_point deadline) const {
  return Scrape(uri, StatsRequest{}, deadline).cpu;
}

ScrapedSamples BoundedScrapes::Scrape(const std::string& uri, const StatsRequest& request,
                                      Clock::time_point deadline, bool read_versions) const {
  const auto started = Clock::now();
  if (!TakePlace(*outstanding_, kMaxOutstanding)) {
    logger::Errorf("Skipped libvirt: {} earlier scrapes are still waiting for it; no hypervisor samples in this scrape",
                   kMaxOutstanding);
    return {};
  }
  std::future<ScrapedSamples> result;
  try {
    std::promise<ScrapedSamples> promise;
    result = promise.get_future();
    std::thread(RunWorker, api_, uri, request, read_versions, outstanding_, std::move(promise)).detach();
  } catch (const std::exception& e) {  // no thread to be had, or no memory: the place is free again
    outstanding_->fetch_sub(1, std::memory_order_relaxed);
    logger::Errorf("Skipped libvirt: cannot start a thread for it: {}; no hypervisor samples in this scrape",
                   e.what());
    return {};
  }
  if (result.wait_until(deadline) != std::future_status::ready) {
    ScrapedSamples given_up;
    given_up.outcome.duration = Clock::now() - started;
    logger::Errorf("Gave up waiting for libvirt after {}; no hypervisor samples in this scrape",
                   Rounded(given_up.outcome.duration));
    return given_up;
  }
  return result.get();
}

}  // namespace corvane::metrics
