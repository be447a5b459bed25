/*
 * Runs several clients that each scrape on a shared time grid, and sorts their answers into whole,
 * bounded or faulty. In each client's thread, Run waits for the next instant, Fetch runs curl,
 * CounterSamples extracts the counters and Judge checks the answer against the values that client
 * saw before. Those values stay local to the thread; the records and the stop flag are shared, the
 * records under mu_.
 */
#include "soak/in_step_scrapers.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "support/exposition.hpp"
#include "support/promtool.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

struct Answer {
  int status = 0;  // 0: none; curl's message is in `error`
  double seconds = 0;
  std::string body;
  std::string error;
};

// One scrape by curl on a new connection, as Prometheus asks: its time-out announced and kept.
Answer Fetch(const ScrapeTarget& target, std::chrono::seconds timeout, const TempDir& dir) {
  const std::string limit = std::to_string(timeout.count());
  const std::string body_file = dir.Path("body");
  // The body goes to a file and curl's messages join its output, so the leading newline in the -w
  // format puts the two figures on a line of their own.
  const CommandOutput curl = RunCommand("curl -sS -o " + body_file + " -w '\\n%{http_code} %{time_total}' --max-time " +
                                        limit + " --cacert " + target.ca_file + " -u '" + target.user + ":" +
                                        target.password + "' -H 'X-Prometheus-Scrape-Timeout-Seconds: " + limit +
                                        "' https://127.0.0.1:" + std::to_string(target.port) + "/metrics 2>&1");
  Answer answer;
  // An output of "\n200 0.153" gives status 200 and 0.153 s. Without a newline, npos + 1 wraps to
  // 0 and the whole output is parsed; text that is no number leaves the status 0.
  const auto last = curl.out.rfind('\n');
  std::istringstream figures(curl.out.substr(last + 1));
  figures >> answer.status >> answer.seconds;
  // curl can report a 200 and still fail, for instance when the time-out cuts the body short.
  // Resetting the status to 0 keeps a partial body from being judged as an answer.
  if (curl.status != 0 || answer.status == 0) {
    answer.status = 0;
    answer.error = "curl status " + std::to_string(curl.status) + ": " + curl.out;
    return answer;
  }
  answer.body = ReadFile(body_file);
  std::filesystem::remove(body_file);
  return answer;
}

std::set<std::string> CounterFamilies(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kType = "# TYPE ";
    if (!line.starts_with(kType) || !line.ends_with(" counter")) continue;
    names.insert(line.substr(kType.size(), line.size() - kType.size() - std::string_view(" counter").size()));
  }
  return names;
}

bool IsCounter(const std::set<std::string>& families, const std::string& series) {
  // A series without labels has no brace; substr then takes the whole of it as the name.
  const std::string name = series.substr(0, series.find('{'));
  // A family may be declared without the suffix its samples carry: x_total counts as a counter
  // when either x_total or x is declared as one. The 6 is the length of "_total".
  return families.contains(name) || (name.ends_with("_total") && families.contains(name.substr(0, name.size() - 6)));
}

// What a client makes of an answer, given the last value of each counter series in its answers before.
ScrapeRecord Judge(const Answer& answer, const std::map<std::string, double>& seen,
                   const std::map<std::string, double>& counters, std::chrono::seconds timeout) {
  ScrapeRecord record;
  record.seconds = answer.seconds;
  // The record's kind starts as kFault, so a fault needs only its reason; just the two accepted
  // forms below change the kind.
  const auto fault = [&](std::string why) {
    record.fault = std::move(why);
    return record;
  };
  if (answer.status == 0) return fault(answer.error);
  if (answer.status != 200) return fault("status " + std::to_string(answer.status) + ": " + answer.body);
  if (answer.seconds > static_cast<double>(timeout.count())) {
    return fault("answered after its time-out, in " + std::to_string(answer.seconds) + " s");
  }
  if (std::string found = PromtoolFault(answer.body); !found.empty()) return fault(found + " in:\n" + answer.body);
  if (std::string found = CounterWentBack(seen, counters); !found.empty()) return fault(found);
  // Any libvirt_up other than 0 or 1 ends as a fault, and so does a 0 beside hypervisor samples.
  // The newline and brace in the search make it match a sample line, not the HELP or TYPE line of
  // that family.
  const auto up = SampleValue(answer.body, "libvirt_up");
  if (up == 1) {
    record.kind = ScrapeRecord::Kind::kWhole;
  } else if (up == 0 && answer.body.find("\nlibvirtd_cpu_usage_seconds_total{") == std::string::npos) {
    record.kind = ScrapeRecord::Kind::kBounded;
  } else {
    return fault("neither whole nor the bounded answer:\n" + answer.body);
  }
  return record;
}

}  // namespace

std::map<std::string, double> CounterSamples(const std::string& exposition, const std::string& restarting) {
  // Counters are recognised by the TYPE lines of the same text, so an empty body, as after a
  // failed fetch, gives an empty map.
  const auto families = CounterFamilies(exposition);
  std::map<std::string, double> counters;
  for (auto& [series, value] : ParseSamples(exposition)) {
    if (IsCounter(families, series) && series.find(restarting) == std::string::npos) counters.emplace(series, value);
  }
  return counters;
}

std::string CounterWentBack(const std::map<std::string, double>& seen, const std::map<std::string, double>& current) {
  // Only series present on both sides are compared, so one that is new or has vanished is no
  // fault. Equal values pass: 7 then 7 is fine, 7 then 5 is reported.
  for (const auto& [series, value] : current) {
    const auto found = seen.find(series);
    if (found != seen.end() && value < found->second) {
      return "counter " + series + " went back from " + std::to_string(found->second) + " to " + std::to_string(value);
    }
  }
  return "";
}

InStepScrapers::InStepScrapers(ScrapeTarget target, int clients, Clock::time_point origin,
                               std::chrono::milliseconds interval, std::chrono::seconds timeout, std::string restarting)
    : target_(std::move(target)),
      origin_(origin),
      interval_(interval),
      timeout_(timeout),
      restarting_(std::move(restarting)),
      records_(static_cast<std::size_t>(clients)) {
  // records_ has its full size before the first thread starts and is never resized, so each
  // client's index stays valid.
  for (std::size_t client = 0; client < records_.size(); ++client)
    threads_.emplace_back([this, client] { Run(client); });
}

void InStepScrapers::Stop() {
  // The flag is set before the first join, so the clients wind down together; each may still
  // finish a scrape under way.
  stop_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::vector<std::vector<ScrapeRecord>> InStepScrapers::Records() const {
  const std::lock_guard lock(mu_);
  return records_;
}

void InStepScrapers::Run(std::size_t client) {
  // Each client has its own directory, since Fetch writes to the same file name every time.
  const TempDir dir;
  std::map<std::string, double> seen;  // the last value of every counter series this client saw
  // The interval must be positive, or the catch-up loop below would not end. At 2 s, a scrape sent
  // at 4 s and done at 9 s moves `next` to 6, and the catch-up to 10.
  for (auto next = origin_; !stop_; next += interval_) {
    // A scrape that took longer than the interval makes the client skip the instants it missed, as
    // Prometheus does.
    while (next < Clock::now()) next += interval_;
    std::this_thread::sleep_until(next);
    // Stop may have come during the sleep; no further scrape is sent then.
    if (stop_) return;
    const Answer answer = Fetch(target_, timeout_, dir);
    const auto counters = CounterSamples(answer.body, restarting_);
    ScrapeRecord record = Judge(answer, seen, counters, timeout_);
    // The planned instant is recorded, not the time curl started, so records of different clients
    // for one instant carry the same `at`.
    record.at = std::chrono::duration<double>(next - origin_).count();
    // A faulty answer leaves `seen` alone: after 7 then 5, the next answer is still held against
    // 7. Values are merged, not replaced, so a series absent from a bounded answer is compared
    // again when it returns.
    if (record.kind != ScrapeRecord::Kind::kFault) {
      for (const auto& [series, value] : counters) seen[series] = value;
    }
    // The lock is taken after the fetch and the checks, so a slow scrape does not hold up the
    // other clients or Records.
    const std::lock_guard lock(mu_);
    records_[client].push_back(std::move(record));
  }
}

}  // namespace corvane::testing
