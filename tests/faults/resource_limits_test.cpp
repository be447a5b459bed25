// Floods of connections against the real binary under each limit a service meets: address space,
// descriptors, tasks. Throughout, a new client's scrape and landing page are answered within a second;
// afterwards the service is back to its descriptors and threads, and its log tells of the connections it
// closed or refused, one line a second at most.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "faults.hpp"
#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// A pids cgroup of its own with a task limit, removed at the end (the processes in it must have ended).
class PidsCgroup {
 public:
  // Why this machine offers none to the test, or none when it does.
  static std::optional<std::string> Unusable() {
    if (::geteuid() != 0) return "needs root, to create a cgroup";
    if (!Base()) return "no pids cgroup controller is mounted (cgroup v1 pids, or v2 with pids enabled)";
    return std::nullopt;
  }

  explicit PidsCgroup(int max_tasks)
      : path_(*Base() / ("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()))) {
    fs::create_directory(path_);
    std::ofstream(path_ / "pids.max") << max_tasks;
  }
  ~PidsCgroup() { ::rmdir(path_.c_str()); }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  static std::optional<fs::path> Base() {
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) return fs::path("/sys/fs/cgroup/pids");
    std::ifstream controllers("/sys/fs/cgroup/cgroup.subtree_control");
    for (std::string word; controllers >> word;) {
      if (word == "pids") return fs::path("/sys/fs/cgroup");
    }
    return std::nullopt;
  }

  fs::path path_;
};

struct LimitCase {
  const char* name;
  // Puts the limit on the service to be started; returns why the test cannot run here, or none.
  std::function<std::optional<std::string>(CorvaneOptions& options, std::unique_ptr<PidsCgroup>& cgroup)> apply;
};

void PrintTo(const LimitCase& tested, std::ostream* out) { *out << tested.name; }

const LimitCase kLimits[] = {
    {"AddressSpace",
     [](CorvaneOptions& options, auto&) -> std::optional<std::string> {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
       return "a sanitizer's shadow memory needs far more address space than the limit under test";
#endif
       options.rlimits.emplace_back(RLIMIT_AS, rlim_t{400'000} * 1024);
       return std::nullopt;
     }},
    {"Descriptors",
     [](CorvaneOptions& options, auto&) -> std::optional<std::string> {
       options.rlimits.emplace_back(RLIMIT_NOFILE, 200);
       return std::nullopt;
     }},
    {"Tasks",
     [](CorvaneOptions& options, std::unique_ptr<PidsCgroup>& cgroup) -> std::optional<std::string> {
       if (auto why = PidsCgroup::Unusable()) return why;
       cgroup = std::make_unique<PidsCgroup>(100);
       options.cgroup = cgroup->path();
       return std::nullopt;
     }},
};

// The connection bound, which the service states at debug level when it first evicts a connection: idle
// connections are opened until it does (at most `most` of them), and then closed.
std::size_t BoundStatedUnderLoad(const Corvane& corvane, std::size_t most) {
  const std::regex stated("Accepting at most ([0-9]+) connections at once");
  std::vector<std::unique_ptr<HttpConnection>> opened;
  std::smatch found;
  for (std::string log = corvane.Log(); !std::regex_search(log, found, stated); log = corvane.Log()) {
    if (opened.size() == most) return 0;
    opened.push_back(std::make_unique<HttpConnection>(corvane.port(), 5s));
    if (!opened.back()->connected()) return 0;
  }
  return std::stoul(found[1]);
}

// Seconds since the epoch of each log line that reports a refused or evicted connection or a failed accept.
std::vector<double> ReportTimes(const std::string& log) {
  std::vector<double> times;
  const std::regex line(
      R"(\[ERROR\] (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z .*(Refused a connection|Evicted a connection|Accept failed))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    std::tm parts{};
    ::strptime((*it)[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    times.push_back(static_cast<double>(::timegm(&parts)) + std::stod("0" + (*it)[2].str()));
  }
  return times;
}

// A new client's scrape and landing page, each answered 200 within a second.
void ExpectAnsweredInTime(const Corvane& corvane, const std::string& when) {
  for (const char* target : {"/metrics", "/"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = HttpConnection(corvane.port(), 1s).Request("GET", target);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << target << " not answered " << when;
    EXPECT_EQ(answer->status, 200) << target << " " << when;
    EXPECT_LT(took, 1s) << target << " " << when;
  }
}

class UnderALimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UnderALimit, FloodsOfIdleAndHalfSentConnectionsNeitherEndTheServiceNorDelayScrapes) {
  RaiseDescriptorLimit(8192);
  CorvaneOptions options;
  std::unique_ptr<PidsCgroup> cgroup;
  if (auto why = GetParam().apply(options, cgroup)) GTEST_SKIP() << *why;
  auto corvane = std::make_unique<Corvane>(options);
  const pid_t pid = corvane->process().pid();
  ASSERT_TRUE(corvane->WaitForLog("Runing  corvane", 10s)) << corvane->process().Stderr();
  ASSERT_TRUE(corvane->Get("/metrics"));
  const Footprint baseline = SettledFootprint(pid);
  const std::size_t bound = BoundStatedUnderLoad(*corvane, 8000);
  ASSERT_GT(bound, 10u) << corvane->Log();

  const std::pair<const char*, std::string> floods[] = {{"idle", ""}, {"half a header", "GET /metrics HTTP/1.1\r\nHost: x\r\n"}};
  for (const auto& [kind, sent] : floods) {
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (std::size_t i = 0; i < 3 * bound; ++i) {
      flood.push_back(std::make_unique<HttpConnection>(corvane->port(), 5s));
      ASSERT_TRUE(flood.back()->connected()) << kind << " connection " << i;
      if (!sent.empty()) flood.back()->SendRaw(sent);
      if (i % bound == bound - 1) ExpectAnsweredInTime(*corvane, "during a flood of " + std::string(kind) + " connections");
    }
    ExpectAnsweredInTime(*corvane, "after a flood of " + std::string(kind) + " connections");
  }

  ASSERT_EQ(corvane->process().Wait(0ms), std::nullopt) << corvane->process().Stderr();
  EXPECT_TRUE(Eventually([&] { return FootprintOf(pid).Within(baseline); }))
      << "descriptors " << FootprintOf(pid).descriptors << " of " << baseline.descriptors << ", threads "
      << FootprintOf(pid).threads << " of " << baseline.threads;
  const auto reports = ReportTimes(corvane->Log());
  EXPECT_FALSE(reports.empty()) << corvane->Log();
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i] - reports[i - 1], 0.999) << "report lines " << i - 1 << " and " << i << " too close";
  }
  EXPECT_THAT(corvane->Log(), ::testing::Not(::testing::HasSubstr("Refused a connection"))) << "idle connections were there to close";
  corvane.reset();  // ends the service before its cgroup goes
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderALimit, ::testing::ValuesIn(kLimits),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace corvane::testing
