// The load driver: N scrapers, each on a keep-alive connection of its own, share a fixed count of requests
// to one HTTP path and report the latency percentiles, the answers per second, the statuses seen and the
// CPU time that the processes named with --cpu-of spent per timed request.
//
//   load_driver --port P [--path /metrics] [--requests N] [--concurrency C] [--warmup W] [--header 'A: b']
//               [--cpu-of PID]...

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "keepalive_connection.hpp"
#include "latency.hpp"
#include "options.hpp"
#include "process_cpu.hpp"

namespace corvane::load {
namespace {

using Clock = std::chrono::steady_clock;

std::string BuildRequest(const Options& options) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n", options.path, options.host, options.port);
  for (const auto& header : options.headers) request += header + "\r\n";
  return request + "\r\n";
}

// What one scraper saw; merged after all have finished.
struct ScraperTally {
  std::vector<double> latencies_ms;
  std::map<int, int> statuses;
  std::size_t body_bytes = 0;
  int failures = 0;
  std::string first_error;
};

// Opens the scraper's connection with one untimed request, waits at `all_open` until every scraper has done
// so, then takes timed requests until none is left.
void Scrape(const Options& options, const std::string& request, std::barrier<>& all_open, std::atomic<int>& next,
            ScraperTally& tally) {
  KeepAliveConnection connection(options.host, options.port, std::chrono::seconds(options.timeout_s));
  const auto opened = connection.Exchange(request);
  all_open.arrive_and_wait();
  if (!opened) {
    ++tally.failures;
    tally.first_error = "opening request: " + opened.error().message();
  }
  while (next.fetch_add(1) < options.requests) {
    const auto start = Clock::now();
    const auto answer = connection.Exchange(request);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer) {
      if (tally.failures++ == 0) tally.first_error = answer.error().message();
      continue;
    }
    tally.latencies_ms.push_back(elapsed);
    ++tally.statuses[answer->status];
    tally.body_bytes += answer->body_bytes;
  }
}

// Untimed requests first, so that the server and everything behind it have served before the clock runs.
MaybeError WarmUp(const Options& options, const std::string& request) {
  KeepAliveConnection connection(options.host, options.port, std::chrono::seconds(options.timeout_s));
  for (int i = 0; i < options.warmup; ++i) {
    if (auto answer = connection.Exchange(request); !answer) return Error("warm-up: " + answer.error().message());
  }
  return std::nullopt;
}

ScraperTally Merge(std::vector<ScraperTally>& tallies) {
  ScraperTally all;
  for (auto& tally : tallies) {
    all.latencies_ms.insert(all.latencies_ms.end(), tally.latencies_ms.begin(), tally.latencies_ms.end());
    for (const auto& [status, count] : tally.statuses) all.statuses[status] += count;
    all.body_bytes += tally.body_bytes;
    if (all.failures == 0) all.first_error = tally.first_error;
    all.failures += tally.failures;
  }
  return all;
}

// CPU time of every watched process, in the order given; an error when one cannot be read.
Result<std::vector<std::int64_t>> CpuTimes(const std::vector<pid_t>& pids) {
  std::vector<std::int64_t> times;
  for (const pid_t pid : pids) {
    auto used = ProcessCpuNs(pid);
    if (!used) return used.error();
    times.push_back(*used);
  }
  return times;
}

void ReportCpu(const Options& options, const std::vector<std::int64_t>& before,
               const std::vector<std::int64_t>& after) {
  std::string line = "cpu_ms_per_request";
  for (std::size_t i = 0; i < options.cpu_pids.size(); ++i) {
    line += fmt::format(" {}={:.3f}", options.cpu_pids[i],
                        static_cast<double>(after[i] - before[i]) / 1e6 / static_cast<double>(options.requests));
  }
  fmt::print("{}\n", line);
}

void Report(const Options& options, const ScraperTally& all, double wall_s) {
  const LatencySummary latency = Summarize(all.latencies_ms);
  const auto answers = all.latencies_ms.size();
  fmt::print("load target=http://{}:{}{} requests={} concurrency={} failures={}\n", options.host, options.port,
             options.path, options.requests, options.concurrency, all.failures);
  std::string statuses = "statuses";
  for (const auto& [status, count] : all.statuses) statuses += fmt::format(" {}={}", status, count);
  fmt::print("{}\n", statuses);
  fmt::print("latency_ms p50={:.3f} p90={:.3f} p99={:.3f} max={:.3f} mean={:.3f}\n", latency.p50, latency.p90,
             latency.p99, latency.max, latency.mean);
  fmt::print("requests_per_s={:.1f} wall_s={:.3f} bytes_per_answer={:.0f}\n", static_cast<double>(answers) / wall_s,
             wall_s, answers == 0 ? 0.0 : static_cast<double>(all.body_bytes) / static_cast<double>(answers));
  if (all.failures > 0)
    fmt::print(stderr, "load_driver: {} failed request(s); first: {}\n", all.failures, all.first_error);
}

int Run(const Options& options) {
  const std::string request = BuildRequest(options);
  if (auto error = WarmUp(options, request)) {
    fmt::print(stderr, "load_driver: {}\n", error->message());
    return 1;
  }
  std::atomic<int> next{0};
  std::vector<ScraperTally> tallies(static_cast<std::size_t>(options.concurrency));
  // The clocks start once every connection is open and has served a request, so that neither the
  // warm-up nor the server's start of a connection counts.
  std::barrier<> opened(options.concurrency + 1);
  Result<std::vector<std::int64_t>> cpu_before = std::vector<std::int64_t>();
  Clock::time_point start;
  {
    std::vector<std::jthread> scrapers;
    for (auto& tally : tallies) {
      scrapers.emplace_back([&] { Scrape(options, request, opened, next, tally); });
    }
    opened.arrive_and_wait();
    cpu_before = CpuTimes(options.cpu_pids);
    start = Clock::now();
  }
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto cpu_after = CpuTimes(options.cpu_pids);
  const ScraperTally all = Merge(tallies);
  Report(options, all, wall_s);
  if (!cpu_before || !cpu_after) {
    fmt::print(stderr, "load_driver: {}\n", (cpu_before ? cpu_after.error() : cpu_before.error()).message());
    return 1;
  }
  ReportCpu(options, *cpu_before, *cpu_after);
  return all.failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvane::load

int main(int argc, char** argv) {
  auto options = corvane::load::ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "load_driver: {}\n{}\n", options.error().message(), corvane::load::Usage(argv[0]));
    return 2;
  }
  return corvane::load::Run(*options);
}
