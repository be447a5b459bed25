#include "metrics/scrape/job_queries.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <utility>

#include "common/duration.hpp"
#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

// A domain's job query: its handle held for as long as the query runs.
struct JobQuery {
  DomainHandle dom;
  std::string vm;
  std::string uuid;
};

// What one scrape's query threads share among themselves, and nobody else: whichever thread ends last
// releases the domains and the connection, never the scrape that waits.
struct JobWork {
  JobWork(std::shared_ptr<LibvirtApi> layer, virConnectPtr held, std::string host_name)
      : api(std::move(layer)), conn(*api, held), host(std::move(host_name)) {}

  JobQuery* Take() {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    return i < queries.size() ? &queries[i] : nullptr;
  }

  std::shared_ptr<LibvirtApi> api;  // first: it outlives the handles
  Connection conn;                  // then the connection, closed after the domains
  std::string host;
  std::vector<JobQuery> queries;
  std::atomic<std::size_t> next{0};
};

std::vector<JobSample> QueryJob(LibvirtApi& api, const JobQuery& query, const std::string& host) {
  auto stats = api.DomainGetJobStats(query.dom.get());
  if (!stats) {
    logger::Debugf("No job samples for domain {}: {}", query.vm, stats.error());
    return {};
  }
  const JobParams params(api, *stats);
  return JobSamplesOf(params.type(), params.params(), host, query.vm);
}

}  // namespace

namespace detail {

// The domains being queried, across scrapes.
struct JobPlaces {
  // Whether `uuid` had no query outstanding; from now on it has.
  bool Claim(const std::string& uuid) {
    const std::lock_guard lock(mu);
    return in_flight.insert(uuid).second;
  }
  void Release(const std::string& uuid) {
    const std::lock_guard lock(mu);
    in_flight.erase(uuid);
  }

  std::mutex mu;
  std::set<std::string> in_flight;
};

}  // namespace detail

namespace {

// One query of a scrape. A query that fails on the way (no memory) costs its domain's samples only: the
// thread is detached, and an exception leaving it would end the process.
void RunQuery(detail::JobPlaces& places, const JobWork& work, JobBatch& batch, const JobQuery& query) {
  bool claimed = false;
  try {
    if (!batch.Abandoned() && (claimed = places.Claim(query.uuid))) {
      std::vector<JobSample> samples = QueryJob(*work.api, query, work.host);
      places.Release(query.uuid);
      claimed = false;
      batch.Answer(std::move(samples));
      return;
    }
  } catch (const std::exception& e) {
    if (claimed) places.Release(query.uuid);
    try {
      logger::Debugf("No job samples for domain {}: {}", query.vm, e.what());
    } catch (const std::exception&) {  // no memory to format the line either: the skip still counts
    }
  }
  batch.Skip();
}

// The body of a query thread: takes the scrape's queries one by one until none is left. A query whose
// domain has one outstanding already, or taken after the scrape stopped waiting, is skipped.
void RunQueries(detail::JobPlaces& places, JobWork& work, JobBatch& batch) {
  while (const JobQuery* query = work.Take()) RunQuery(places, work, batch, *query);
}

// Starts up to kThreadsPerScrape threads of `worker` on `work`; how many started.
std::size_t StartThreads(const BoundedWorker& worker, const std::shared_ptr<detail::JobPlaces>& places,
                         const std::shared_ptr<JobWork>& work, const std::shared_ptr<JobBatch>& batch) {
  const std::size_t wanted = std::min<std::size_t>(JobQueries::kThreadsPerScrape, work->queries.size());
  std::size_t started = 0;
  while (started < wanted && !worker.Start([places, work, batch] { RunQueries(*places, *work, *batch); })) {
    ++started;
  }
  return started;
}

}  // namespace

JobBatch::JobBatch(std::size_t queries) : pending_(queries) {}

void JobBatch::ExpectWaiters(std::size_t waiters) {
  const std::lock_guard lock(mu_);
  waiters_ = waiters;
}

JobBatch::Tally JobBatch::Wait(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!settled_.wait_until(lock, deadline, [&] { return pending_ == 0; })) {
    if (waiters_ > 0) --waiters_;
    if (waiters_ == 0) abandoned_ = true;
  }
  return {samples_, pending_, skipped_};
}

void JobBatch::Answer(std::vector<JobSample> samples) {
  {
    const std::lock_guard lock(mu_);
    samples_.insert(samples_.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
    --pending_;
  }
  settled_.notify_all();
}

void JobBatch::Skip(std::size_t count) {
  {
    const std::lock_guard lock(mu_);
    pending_ -= count;
    skipped_ += count;
  }
  settled_.notify_all();
}

bool JobBatch::Abandoned() {
  const std::lock_guard lock(mu_);
  return abandoned_;
}

std::vector<JobSample> AwaitJobSamples(const std::shared_ptr<JobBatch>& batch,
                                       std::optional<JobBatch::Clock::time_point> deadline) {
  if (!batch) return {};
  const auto started = JobBatch::Clock::now();
  JobBatch::Tally tally = batch->Wait(deadline.value_or(started + kJobWaitWithoutDeadline));
  if (tally.unanswered > 0 || tally.skipped > 0) {
    logger::Errorf(
        "Job statistics: gave up waiting for {} domains after {} and skipped {} (an earlier query of theirs still "
        "waits for libvirt, or no thread was free); no job samples for them",
        tally.unanswered,
        FormatDuration(std::chrono::round<std::chrono::milliseconds>(JobBatch::Clock::now() - started)), tally.skipped);
  }
  return std::move(tally.samples);
}

JobQueries::JobQueries(std::shared_ptr<LibvirtApi> api)
    : api_(std::move(api)), places_(std::make_shared<detail::JobPlaces>()) {}

std::shared_ptr<JobBatch> JobQueries::Start(virConnectPtr conn, const std::string& host,
                                            const std::vector<JobDomain>& domains) const {
  auto batch = std::make_shared<JobBatch>(domains.size());
  auto held = api_->ConnectRef(conn);
  if (!held) {
    logger::Debugf("No job samples: {}", held.error());
    batch->Skip(domains.size());
    return batch;
  }
  auto work = std::make_shared<JobWork>(api_, *held, host);
  for (const JobDomain& domain : domains) {
    auto dom = api_->DomainRef(domain.dom);
    if (!dom) {
      logger::Debugf("No job samples for domain {}: {}", domain.vm, dom.error());
      batch->Skip();
      continue;
    }
    work->queries.push_back({DomainHandle(*api_, *dom), domain.vm, domain.uuid});
  }
  if (!work->queries.empty() && StartThreads(worker_, places_, work, batch) == 0) batch->Skip(work->queries.size());
  return batch;
}

}  // namespace corvane::metrics
