// The floor: the libvirt calls of one scrape and nothing else (no HTTP, no encoding, no project code).
// Runs N scrapes on C threads at once and prints the latency percentiles and its own CPU time per
// scrape, the reference that the exporter's own cost is measured against.
//
//   floor [--uri URI] [--scrapes N] [--concurrency C] [--warmup W]

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string uri = "qemu:///system";
  int scrapes = 200;
  int concurrency = 1;
  int warmup = 5;
};

struct ScrapeResult {
  bool ok = false;
  int samples = 0;
};

void IgnoreError(void* /*user_data*/, virErrorPtr /*error*/) {}

// One scrape: open, fetch every domain's statistics, read the CPU figures, the host name and each name,
// release everything, close.
ScrapeResult Scrape(const char* uri) {
  ScrapeResult result;
  virConnectPtr conn = virConnectOpen(uri);
  if (conn == nullptr) return result;
  virDomainStatsRecordPtr* records = nullptr;
  const int count = virConnectGetAllDomainStats(conn, 63, &records, 0);
  char* host = count < 0 ? nullptr : virConnectGetHostname(conn);
  if (host != nullptr) {
    result.ok = true;
    for (int i = 0; i < count; ++i) {
      unsigned long long value = 0;
      int found = 0;
      for (const char* name : {"cpu.time", "cpu.user", "cpu.system"}) {
        found += virTypedParamsGetULLong(records[i]->params, records[i]->nparams, name, &value) > 0;
      }
      if (found > 0 && virDomainGetName(records[i]->dom) != nullptr) ++result.samples;
    }
  }
  std::free(host);  // NOLINT(*-no-malloc): libvirt's allocation
  virDomainStatsRecordListFree(records);
  virConnectClose(conn);
  return result;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

bool ParseCount(const char* text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 10'000'000) return false;
  out = static_cast<int>(value);
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--uri") {
      options.uri = value;
    } else if (flag == "--scrapes") {
      if (!ParseCount(value, options.scrapes) || options.scrapes == 0) return false;
    } else if (flag == "--concurrency") {
      if (!ParseCount(value, options.concurrency) || options.concurrency == 0) return false;
    } else if (flag == "--warmup") {
      if (!ParseCount(value, options.warmup)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--uri URI] [--scrapes N>0] [--concurrency C>0] [--warmup W]\n", argv[0]);
    return 2;
  }
  virSetErrorFunc(nullptr, IgnoreError);
  const char* uri = options.uri.empty() ? nullptr : options.uri.c_str();

  for (int i = 0; i < options.warmup; ++i) Scrape(uri);

  // Each thread takes the next scrape until all are done and keeps its latencies apart.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::atomic<int> domains{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(options.concurrency));
  const double cpu_start = CpuSeconds();
  const auto wall_start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (auto& mine : latencies) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < options.scrapes) {
          const auto start = Clock::now();
          const ScrapeResult result = Scrape(uri);
          if (!result.ok) failures.fetch_add(1);
          domains.store(result.samples);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  const double cpu = CpuSeconds() - cpu_start;

  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double ms : all) sum += ms;

  std::printf("floor uri=%s domains=%d scrapes=%d concurrency=%d failures=%d\n", options.uri.c_str(), domains.load(),
              options.scrapes, options.concurrency, failures.load());
  std::printf("latency_ms p50=%.3f p90=%.3f p99=%.3f max=%.3f mean=%.3f\n", Percentile(all, 50), Percentile(all, 90),
              Percentile(all, 99), all.back(), sum / static_cast<double>(all.size()));
  std::printf("cpu_ms_per_scrape=%.3f scrapes_per_s=%.1f wall_s=%.3f\n", cpu * 1000.0 / options.scrapes,
              options.scrapes / wall, wall);
  return failures.load() == 0 ? 0 : 1;
}
