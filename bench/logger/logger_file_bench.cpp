// Cost of one log line in the file phase: formatting, the file layout, the rotation check and the write(2)
// into a real rotating file in a temporary directory (10 MB files, so rotations are part of the average).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logger/bytesize/bytesize.hpp"
#include "logger/logger.hpp"
#include "logger/setup.hpp"

namespace {

using namespace std::chrono_literals;
namespace logger = corvane::logger;

class LogDirectory {
 public:
  LogDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  LogDirectory(const LogDirectory&) = delete;
  LogDirectory& operator=(const LogDirectory&) = delete;
  ~LogDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] std::string log() const { return (path_ / "exporter.log").string(); }

 private:
  std::filesystem::path path_;
};

bool SetUpFileLog(benchmark::State& state, const LogDirectory& dir, const char* level) {
  if (!dir.ok()) {
    state.SkipWithError("no temporary directory");
    return false;
  }
  if (logger::SetupLog(logger::Config{level, dir.log(), "10MB", 168h})) {
    state.SkipWithError("log set-up failed");
    return false;
  }
  return true;
}

void BM_FileLine(benchmark::State& state) {
  LogDirectory dir;
  if (!SetUpFileLog(state, dir, "debug")) return;
  std::int64_t n = 0;
  for (auto _ : state) logger::Infof("scrape {} took {}", n++, "11.2ms");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine);

// A debug line below the configured level: the level check alone.
void BM_FilteredLine(benchmark::State& state) {
  LogDirectory dir;
  if (!SetUpFileLog(state, dir, "info")) return;
  std::int64_t n = 0;
  for (auto _ : state) logger::Debugf("scrape {} took {}", n++, "11.2ms");
}
BENCHMARK(BM_FilteredLine);

void BM_ParseByteSize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(logger::ParseByteSize("1.5 KiB"));
}
BENCHMARK(BM_ParseByteSize);

}  // namespace

BENCHMARK_MAIN();
