#include "metrics/job_stats.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "common/duration.hpp"
#include "logger/logger.hpp"
#include "metrics/domain_stats.hpp"

namespace corvane::metrics {
namespace {

// One family fed by one field of the job statistics: the field's name, and the factor to base units.
struct JobField {
  std::string_view field;
  std::string_view name;
  std::string_view help;
  double scale = 1;
};

constexpr double kMilliseconds = 1e-3;

constexpr JobField kTypeFamily{
    "", "libvirt_domain_job_type",
    "Type of the domain's current job, libvirt's virDomainJobType number (no unit); 0: none."};

// Every figure describes the current job and starts anew with the next one: gauges all.
constexpr std::array kJobFields{
    JobField{VIR_DOMAIN_JOB_OPERATION, "libvirt_domain_job_operation",
             "Operation of the domain's current job, libvirt's virDomainJobOperation number (no unit)."},
    JobField{VIR_DOMAIN_JOB_TIME_ELAPSED, "libvirt_domain_job_elapsed_seconds",
             "Time since the job started, in seconds.", kMilliseconds},
    JobField{VIR_DOMAIN_JOB_TIME_REMAINING, "libvirt_domain_job_remaining_seconds",
             "Time the job expects to take still, in seconds.", kMilliseconds},
    JobField{VIR_DOMAIN_JOB_DATA_TOTAL, "libvirt_domain_job_data_bytes", "Data the job moves in all, in bytes."},
    JobField{VIR_DOMAIN_JOB_DATA_PROCESSED, "libvirt_domain_job_data_processed_bytes",
             "Data the job has moved, in bytes."},
    JobField{VIR_DOMAIN_JOB_DATA_REMAINING, "libvirt_domain_job_data_remaining_bytes",
             "Data the job has still to move, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_TOTAL, "libvirt_domain_job_memory_bytes", "Memory the job moves in all, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_PROCESSED, "libvirt_domain_job_memory_processed_bytes",
             "Memory the job has moved, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_REMAINING, "libvirt_domain_job_memory_remaining_bytes",
             "Memory the job has still to move, in bytes."},
    JobField{VIR_DOMAIN_JOB_DISK_TOTAL, "libvirt_domain_job_disk_bytes", "Disk data the job moves in all, in bytes."},
    JobField{VIR_DOMAIN_JOB_DISK_PROCESSED, "libvirt_domain_job_disk_processed_bytes",
             "Disk data the job has moved, in bytes."},
    JobField{VIR_DOMAIN_JOB_DISK_REMAINING, "libvirt_domain_job_disk_remaining_bytes",
             "Disk data the job has still to move, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_BPS, "libvirt_domain_job_memory_bytes_per_second",
             "Rate at which the job moves memory, in bytes per second."},
    JobField{VIR_DOMAIN_JOB_MEMORY_DIRTY_RATE, "libvirt_domain_job_memory_dirty_pages_per_second",
             "Rate at which the domain dirties memory during the job, in pages per second."},
    JobField{VIR_DOMAIN_JOB_MEMORY_ITERATION, "libvirt_domain_job_memory_iteration",
             "Pass over the domain's memory that the migration is in, a count."},
    JobField{VIR_DOMAIN_JOB_DOWNTIME, "libvirt_domain_job_expected_downtime_seconds",
             "Time the domain is expected to stand still at the end of its migration, in seconds.", kMilliseconds},
    JobField{VIR_DOMAIN_JOB_MEMORY_POSTCOPY_REQS, "libvirt_domain_job_memory_postcopy_requests",
             "Pages the destination has asked for during post-copy migration, a count."},
};

const virTypedParameter* FindParam(std::span<const virTypedParameter> params, std::string_view name) {
  const auto found = std::find_if(params.begin(), params.end(), [&](const virTypedParameter& param) {
    return std::string_view(param.field) == name;
  });
  return found == params.end() ? nullptr : &*found;
}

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

// The threads of the job queries and the domains being queried, across scrapes.
struct JobPlaces {
  bool TakeThread() {
    const std::lock_guard lock(mu);
    if (threads >= JobQueries::kMaxThreads) return false;
    ++threads;
    return true;
  }
  void FreeThread() {
    const std::lock_guard lock(mu);
    --threads;
  }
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
  int threads = 0;
  std::set<std::string> in_flight;
};

}  // namespace detail

namespace {

// A thread's place among JobQueries::kMaxThreads, given back when the thread ends.
class ThreadPlace {
 public:
  explicit ThreadPlace(std::shared_ptr<detail::JobPlaces> places) : places_(std::move(places)) {}
  ThreadPlace(const ThreadPlace&) = delete;
  ThreadPlace& operator=(const ThreadPlace&) = delete;
  ~ThreadPlace() { places_->FreeThread(); }

 private:
  std::shared_ptr<detail::JobPlaces> places_;
};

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
void RunQueries(std::shared_ptr<detail::JobPlaces> places, std::shared_ptr<JobWork> work,
                std::shared_ptr<JobBatch> batch) {
  const ThreadPlace place(places);
  while (const JobQuery* query = work->Take()) RunQuery(*places, *work, *batch, *query);
}

// Starts up to kThreadsPerScrape threads on `work`; how many started.
std::size_t StartThreads(const std::shared_ptr<detail::JobPlaces>& places, const std::shared_ptr<JobWork>& work,
                         const std::shared_ptr<JobBatch>& batch) {
  const std::size_t wanted = std::min<std::size_t>(JobQueries::kThreadsPerScrape, work->queries.size());
  std::size_t started = 0;
  while (started < wanted && places->TakeThread()) {
    try {
      std::thread(RunQueries, places, work, batch).detach();
    } catch (const std::exception&) {  // no thread to be had, or no memory: the place is free again
      places->FreeThread();
      break;
    }
    ++started;
  }
  return started;
}

}  // namespace

std::string_view JobFamilyName(std::uint8_t family) {
  return family == 0 ? kTypeFamily.name : kJobFields.at(family - 1U).name;
}

std::vector<JobSample> JobSamplesOf(int type, std::span<const virTypedParameter> params, const std::string& host,
                                    const std::string& vm) {
  std::vector<JobSample> samples{{0, host, vm, static_cast<double>(type)}};
  if (type == VIR_DOMAIN_JOB_NONE) return samples;
  for (std::size_t i = 0; i < kJobFields.size(); ++i) {
    const virTypedParameter* param = FindParam(params, kJobFields[i].field);
    if (param == nullptr) continue;
    const auto number = TypedParamNumber(*param);
    if (!number) continue;
    samples.push_back({static_cast<std::uint8_t>(i + 1), host, vm, *number * kJobFields[i].scale});
  }
  return samples;
}

JobBatch::JobBatch(std::size_t queries) : pending_(queries) {}

JobBatch::Tally JobBatch::Wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const auto settled = [&] { return pending_ == 0; };
  if (!deadline) {
    settled_.wait(lock, settled);
  } else if (!settled_.wait_until(lock, *deadline, settled)) {
    abandoned_ = true;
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
  JobBatch::Tally tally = batch->Wait(deadline);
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
  if (!work->queries.empty() && StartThreads(places_, work, batch) == 0) batch->Skip(work->queries.size());
  return batch;
}

JobFamilies::JobFamilies() {
  families_.emplace_back(std::string(kTypeFamily.name), std::string(kTypeFamily.help),
                         std::vector<std::string>{"host", "vm"});
  for (const JobField& field : kJobFields) {
    families_.emplace_back(std::string(field.name), std::string(field.help), std::vector<std::string>{"host", "vm"});
  }
}

void JobFamilies::Emit(expo::SampleSink& sink, const JobSample& sample) const {
  families_.at(sample.family).collect(sink, {sample.host, sample.vm}, sample.value);
}

}  // namespace corvane::metrics
