// Scrapes bounded by a scraper's time-out: the worker given up on, the bound on workers still waiting,
// the header that sets the bound, and the deadline's way from the metrics answer down to the collector.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_samples.hpp"
#include "exporter/registry.hpp"
#include "gated_libvirt.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/scrape/libvirtd.hpp"
#include "metrics/scrape/scrape_bound.hpp"
#include "metrics/status.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Checks scrapes that stop waiting when libvirt does not answer. GatedLibvirt holds each worker
// until the test opens its gate, so a test decides whether a scrape ends in time, is given up on
// at its deadline or is skipped because too many workers are still held. The later tests send a
// scraper's time-out header through ServeMetrics to the collector and check how the header text
// becomes a deadline. A test that closes with released connections has to open the gate first, or
// its workers stay held.
constexpr int kMaxOutstanding = metrics::BoundedScrapes::kMaxOutstanding;
constexpr const char* kUri = "qemu:///system";
constexpr const char* kConnecting = "INFO Connecting to libvirt URI: qemu:///system";
// A pattern, because the time waited varies and may be written in ms or s.
constexpr const char* kGaveUp =
    "ERROR Gave up waiting for libvirt after [0-9.]+m?s; no hypervisor samples in this scrape";
// Compared as plain text, so its 4 has to change together with kMaxOutstanding.
constexpr const char* kSkipped =
    "ERROR Skipped libvirt: 4 earlier scrapes are still waiting for it; no hypervisor samples in this scrape";

// Copies the scraped samples into the test's own CpuSample type, so that they can be compared with
// literals.
std::vector<CpuSample> Samples(const std::vector<metrics::CpuSample>& scraped) {
  std::vector<CpuSample> samples;
  for (const auto& s : scraped) samples.push_back({s.host, s.vm, s.value});
  return samples;
}

std::size_t CountMatching(const std::vector<std::string>& lines, const char* regex) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return ::testing::Matches(MatchesRegex(regex))(line);
  }));
}

// Workers leave the count right after releasing everything; waits for that.
bool OutstandingDrops(const metrics::BoundedScrapes& scrapes, int to) {
  return Eventually([&] { return scrapes.Outstanding() == to; }, 30s, 1ms);
}

TEST(BoundedScrape, AWorkerDoneInTimeGivesItsSamples) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  hv->OpenGate();
  metrics::BoundedScrapes scrapes(hv);

  EXPECT_THAT(Samples(scrapes.Scrape(kUri, Clock::now() + 30s)), ElementsAre(CpuSample{"node1", "web", 7}));
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting));
  // With a deadline, libvirt is opened on a worker thread, which is what lets the caller leave a
  // stuck call behind.
  EXPECT_NE(hv->OpeningThreads().at(0), std::this_thread::get_id());
  // Read without polling: a worker that finished in time must have left the count before Scrape
  // returns.
  EXPECT_EQ(scrapes.Outstanding(), 0);
  EXPECT_TRUE(hv->WaitUntilAllReleased());
}

TEST(BoundedScrape, GivesUpAtTheDeadlineAndTheWorkerReleasesEverythingWhenLibvirtReturns) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  auto scrapes = std::make_unique<metrics::BoundedScrapes>(hv);

  const auto deadline = Clock::now() + 50ms;
  EXPECT_THAT(scrapes->Scrape(kUri, deadline), IsEmpty());
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting, MatchesRegex(kGaveUp)));
  // Giving up does not end the worker. It stays in the count for as long as libvirt holds it.
  EXPECT_EQ(scrapes->Outstanding(), 1);
  // The scrape can give up before its worker has reached the gate, so wait for the worker before
  // looking at its connection.
  ASSERT_TRUE(hv->WaitUntilHeld(1));
  EXPECT_EQ(hv->OpenConnections(), 1);

  // The collector may go before its worker does: the worker owns what it uses.
  scrapes.reset();
  // Opened only after the reset, so that the worker finishes its scrape with the BoundedScrapes
  // object already gone.
  hv->OpenGate();
  EXPECT_TRUE(hv->WaitUntilAllReleased());
  EXPECT_EQ(log.Lines().size(), 2U) << "the late worker has nothing more to say";
}

TEST(BoundedScrape, PastFourWorkersStillWaitingScrapesSkipLibvirtAtOnce) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  metrics::BoundedScrapes scrapes(hv);

  // Overlapping scrapes of a stuck daemon, each given up on.
  std::vector<std::future<std::vector<metrics::CpuSample>>> given_up;
  for (int i = 0; i < kMaxOutstanding; ++i) {
    // Each scrape starts on its own thread and takes its 50 ms from there. The gate stays shut, so
    // all four workers remain in the count after their callers have left.
    given_up.push_back(std::async(std::launch::async, [&] { return scrapes.Scrape(kUri, Clock::now() + 50ms); }));
  }
  for (auto& scrape : given_up) EXPECT_THAT(scrape.get(), IsEmpty());
  ASSERT_TRUE(hv->WaitUntilHeld(kMaxOutstanding));
  EXPECT_EQ(scrapes.Outstanding(), kMaxOutstanding);

  // A deadline an hour away: only skipping at once lets this return.
  EXPECT_THAT(scrapes.Scrape(kUri, Clock::now() + 1h), IsEmpty());
  // The fifth scrape opened nothing, so the number of opens stays at the bound.
  EXPECT_EQ(hv->Opens(), kMaxOutstanding);
  const auto lines = log.Lines();
  EXPECT_EQ(CountMatching(lines, kGaveUp), 4U);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kSkipped), 1);

  hv->OpenGate();
  ASSERT_TRUE(hv->WaitUntilAllReleased());
  // The connections are released slightly before the workers leave the count. Without this wait
  // the next scrape could still find four outstanding and be skipped.
  ASSERT_TRUE(OutstandingDrops(scrapes, 0));
  EXPECT_THAT(Samples(scrapes.Scrape(kUri, Clock::now() + 30s)), ElementsAre(CpuSample{"node1", "web", 7}));
}

TEST(BoundedScrape, AnExceptionOfAScrapeInTimeReachesTheCaller) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  // The exception is thrown on the worker's thread and has to be carried over to the thread that
  // called Scrape. The worker must still leave the count and release what it opened.
  hv->ThrowAfterGate();
  hv->OpenGate();
  metrics::BoundedScrapes scrapes(hv);

  EXPECT_THROW((void)scrapes.Scrape(kUri, Clock::now() + 30s), std::runtime_error);
  EXPECT_EQ(scrapes.Outstanding(), 0);
  EXPECT_TRUE(hv->WaitUntilAllReleased());
}

constexpr const char* kStatusOnly =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";
constexpr const char* kWithWeb =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n"
    "# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.\n"
    "# TYPE libvirtd_cpu_usage_seconds_total gauge\n"
    "libvirtd_cpu_usage_seconds_total{host=\"node1\",vm=\"web\"} 7\n";

// The deadline goes from the metrics answer through the gather and the source registry down to the
// collector; without one, the collector scrapes on the calling thread as it always did.
TEST(BoundedScrape, TheMetricsAnswerHandsTheScrapersTimeOutDownToTheCollector) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  exporter::Registry sources;
  sources.Register(metrics::NewLibvirtdCollector([] { return std::string(kUri); }, hv));
  sources.Register(metrics::NewStatus("exporter_status", "exporter status", {}));
  expo::Registry promReg;
  ASSERT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));

  // 0.2 s is under one second, so the scrape waits half of it, 100 ms, and gives up at the shut
  // gate. The answer is still a 200 with the other collector's family; only the hypervisor samples
  // are absent.
  const auto stuck = expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext("0.2"));
  EXPECT_EQ(stuck.status, 200);
  EXPECT_EQ(stuck.body, kStatusOnly);

  hv->OpenGate();
  // Lets the first, late worker finish, so that the two answers below do not overlap with it.
  ASSERT_TRUE(hv->WaitUntilAllReleased());
  EXPECT_EQ(expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext("10")).body, kWithWeb);
  EXPECT_EQ(expo::ServeMetrics(promReg, "", {}).body, kWithWeb);

  // One opener for each answer, in order: the worker given up on, the worker done in time, and the
  // test's own thread for the answer without a deadline.
  const auto openers = hv->OpeningThreads();
  ASSERT_EQ(openers.size(), 3U);
  EXPECT_NE(openers[0], std::this_thread::get_id());
  EXPECT_NE(openers[1], std::this_thread::get_id());
  EXPECT_EQ(openers[2], std::this_thread::get_id());
}

struct TimeoutCase {
  const char* header;
  std::optional<std::chrono::nanoseconds> wait;  // none: no bound
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its quoted
// header, which keeps blanks and an empty header visible.
void PrintTo(const TimeoutCase& tested, std::ostream* out) { *out << '"' << tested.header << '"'; }

class ScrapeTimeoutHeader : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ScrapeTimeoutHeader, SetsHowLongTheScrapeWaits) {
  EXPECT_EQ(expo::ScrapeWaitLimit(GetParam().header), GetParam().wait);

  // One fixed time point goes into both the call and the expectation, so the deadlines can be
  // compared exactly.
  const auto now = Clock::now();
  const auto context = expo::ScrapeContext(GetParam().header, now);
  if (GetParam().wait) {
    EXPECT_EQ(context.deadline, now + *GetParam().wait);
  } else {
    EXPECT_EQ(context.deadline, std::nullopt);
  }
}

// Both rules meet at 1 s, where each gives 500 ms; just below, 0.999 s is halved to 499.5 ms. The
// longest bound is one day: 86400 is taken and 86400.5 is not. In nanoseconds, 1e300 s would not
// fit a 64-bit count.
INSTANTIATE_TEST_SUITE_P(Values, ScrapeTimeoutHeader,
                         ::testing::Values(
                             // Half a second before the scraper's time-out, or half of it under one second.
                             TimeoutCase{"10", 9500ms}, TimeoutCase{"1.5", 1s}, TimeoutCase{"1", 500ms},
                             TimeoutCase{"0.5", 250ms}, TimeoutCase{"0.999", 499500us}, TimeoutCase{"2.5e1", 24500ms},
                             TimeoutCase{" 4\t", 3500ms}, TimeoutCase{"86400", 86399500ms},
                             // Anything else is no bound.
                             TimeoutCase{"", std::nullopt}, TimeoutCase{"  ", std::nullopt},
                             TimeoutCase{"ten", std::nullopt}, TimeoutCase{"10s", std::nullopt},
                             TimeoutCase{"1,5", std::nullopt}, TimeoutCase{"+5", std::nullopt},
                             TimeoutCase{"0x10", std::nullopt}, TimeoutCase{"0", std::nullopt},
                             TimeoutCase{"-0", std::nullopt}, TimeoutCase{"-1", std::nullopt},
                             TimeoutCase{"nan", std::nullopt}, TimeoutCase{"inf", std::nullopt},
                             TimeoutCase{"86400.5", std::nullopt}, TimeoutCase{"1e300", std::nullopt}));

}  // namespace
}  // namespace corvane::testing
