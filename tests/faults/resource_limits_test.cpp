// Floods of connections against the real binary under each limit a service meets: address space,
// descriptors, tasks. Throughout, a new client's scrape and landing page are answered within a second, also
// while every core is kept busy; afterwards the service is back to its descriptors and threads, and its
// log tells of the connections it closed or refused, one line a second at most.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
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

// One busy-looping child process per core, for as long as it lives; killed and reaped at the end, and by
// the kernel should this test die first.
class CpuHog {
 public:
  CpuHog() {
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHog() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

  [[nodiscard]] std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The calling thread at a higher scheduling priority than the hog's, for as long as it lives. A scraper on
// another host is not held up between its connect and its request by this host's load; without the raise,
// the hog can hold the test's own scraper there while a flood fills the bound behind it, and the scrape's
// connection, still without a request, is rightly the first one closed. Without the right to raise it (not
// root), the priority stays as it is.
class RaisedThreadPriority {
 public:
  RaisedThreadPriority() : tid_(static_cast<id_t>(::gettid())), before_(::getpriority(PRIO_PROCESS, tid_)) {
    ::setpriority(PRIO_PROCESS, tid_, -10);
  }
  ~RaisedThreadPriority() { ::setpriority(PRIO_PROCESS, tid_, before_); }
  RaisedThreadPriority(const RaisedThreadPriority&) = delete;
  RaisedThreadPriority& operator=(const RaisedThreadPriority&) = delete;

 private:
  id_t tid_;
  int before_;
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
  std::string log = corvane.Log();  // outlives the loop: `found` points into it
  std::smatch found;
  while (!std::regex_search(log, found, stated)) {
    if (opened.size() == most) return 0;
    opened.push_back(std::make_unique<HttpConnection>(corvane.port(), 5s));
    if (!opened.back()->connected()) return 0;
    log = corvane.Log();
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

// Every case bounds the time of a scrape within a second. ThreadSanitizer slows every access of the service
// several times over, so there such a bound tells nothing; the other builds check it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTimeBoundsTell = false;
#else
constexpr bool kTimeBoundsTell = true;
#endif

// The service under the limit of the case, started before each test and its bound found.
class UnderALimit : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override {
    if (!kTimeBoundsTell) GTEST_SKIP() << "a scrape's time bound tells nothing under ThreadSanitizer";
    RaiseDescriptorLimit(8192);
    CorvaneOptions options;
    if (auto why = GetParam().apply(options, cgroup_)) GTEST_SKIP() << *why;
    corvane_ = std::make_unique<Corvane>(options);
    pid_ = corvane_->process().pid();
    ASSERT_TRUE(corvane_->WaitUntilRunning()) << corvane_->process().Stderr();
    ASSERT_TRUE(corvane_->Get("/metrics"));
    baseline_ = SettledFootprint(pid_);
    bound_ = BoundStatedUnderLoad(*corvane_, 8000);
    ASSERT_GT(bound_, 10u) << corvane_->Log();
  }
  void TearDown() override { corvane_.reset(); }  // ends the service before its cgroup goes

  // Still serving, and back to the descriptors and threads it had before the flood.
  void ExpectServingAndBackToBaseline() {
    ASSERT_EQ(corvane_->process().Wait(0ms), std::nullopt) << corvane_->process().Stderr();
    EXPECT_TRUE(Eventually([&] { return FootprintOf(pid_).Within(baseline_); }))
        << "descriptors " << FootprintOf(pid_).descriptors << " of " << baseline_.descriptors << ", threads "
        << FootprintOf(pid_).threads << " of " << baseline_.threads;
  }

  std::unique_ptr<PidsCgroup> cgroup_;
  std::unique_ptr<Corvane> corvane_;
  pid_t pid_ = 0;
  Footprint baseline_;
  std::size_t bound_ = 0;
};

const std::pair<const char*, std::string> kFloods[] = {{"idle", ""},
                                                       {"half a header", "GET /metrics HTTP/1.1\r\nHost: x\r\n"}};

TEST_P(UnderALimit, FloodsOfIdleAndHalfSentConnectionsNeitherEndTheServiceNorDelayScrapes) {
  for (const auto& [kind, sent] : kFloods) {
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (std::size_t i = 0; i < 3 * bound_; ++i) {
      flood.push_back(std::make_unique<HttpConnection>(corvane_->port(), 5s));
      ASSERT_TRUE(flood.back()->connected()) << kind << " connection " << i;
      if (!sent.empty()) flood.back()->SendRaw(sent);
      if (i % bound_ == bound_ - 1) {
        ExpectAnsweredInTime(*corvane_, "during a flood of " + std::string(kind) + " connections");
      }
    }
    ExpectAnsweredInTime(*corvane_, "after a flood of " + std::string(kind) + " connections");
  }

  ExpectServingAndBackToBaseline();
  const auto reports = ReportTimes(corvane_->Log());
  EXPECT_FALSE(reports.empty()) << corvane_->Log();
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i] - reports[i - 1], 0.999) << "report lines " << i - 1 << " and " << i << " too close";
  }
  EXPECT_THAT(corvane_->Log(), ::testing::Not(::testing::HasSubstr("Refused a connection")))
      << "idle connections were there to close";
}

// How long each limit's service is flooded while every core is busy: a minute for the three limits. A
// flood of three times the bound comes every second or so, so every case goes through many of them.
constexpr auto kHoggedFlood = 20s;

// Admission at the bound does not wait for a closed connection's thread, which on a machine without a core
// to spare may not run for a while: a scrape that comes behind a flood is not held up by the threads of
// the connections closed before it, one after the other.
TEST_P(UnderALimit, ScrapesAnswerWithinASecondWhileEveryCoreIsBusyAndFloodsComeAndGo) {
  std::atomic<bool> flooding = true;
  std::atomic<std::size_t> opened = 0;
  std::vector<std::chrono::milliseconds> took;
  {
    const CpuHog hog;
    ASSERT_GT(hog.size(), 0u);
    // Floods of three times the bound, idle and half-sent connections in turn, each held for half a second.
    std::thread flooder([&] {
      while (flooding) {
        std::vector<std::unique_ptr<HttpConnection>> flood;
        for (std::size_t i = 0; i < 3 * bound_ && flooding; ++i, ++opened) {
          flood.push_back(std::make_unique<HttpConnection>(corvane_->port(), 5s));
          if (const std::string& sent = kFloods[i % 2].second; !sent.empty()) flood.back()->SendRaw(sent);
        }
        std::this_thread::sleep_for(500ms);
      }
    });
    const RaisedThreadPriority scraper;
    for (const auto end = std::chrono::steady_clock::now() + kHoggedFlood; std::chrono::steady_clock::now() < end;) {
      const auto started = std::chrono::steady_clock::now();
      const auto answer = HttpConnection(corvane_->port(), 1s).Request("GET", "/metrics");
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
      const std::string which = "scrape " + std::to_string(took.size()) + " after " + std::to_string(opened);
      EXPECT_EQ(answer ? answer->status : 0, 200) << which;
      EXPECT_LT(took.back(), 1s) << which;
      std::this_thread::sleep_for(100ms);
    }
    flooding = false;
    flooder.join();
  }

  const auto worst = *std::max_element(took.begin(), took.end());
  RecordProperty("worst_scrape_ms", static_cast<int>(worst.count()));
  std::cout << took.size() << " scrapes, the slowest " << worst.count() << " ms, beside " << opened
            << " flood connections at a bound of " << bound_ << "\n";
  EXPECT_GT(opened, 3 * bound_) << "the flood never filled the bound";
  ExpectServingAndBackToBaseline();
  EXPECT_THAT(corvane_->Log(), ::testing::Not(::testing::HasSubstr("Refused a connection")))
      << "idle connections were there to close";
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderALimit, ::testing::ValuesIn(kLimits),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace corvane::testing
