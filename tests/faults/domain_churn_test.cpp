// Domains defined, started, destroyed and undefined several times a second while four clients scrape, as
// on a busy compute node: records of domains that are gone by the time they are read. Every answer is a
// whole exposition that promtool accepts; afterwards corvane holds no more descriptors, threads or libvirt
// connections than before, and its resident memory has not grown since the warm-up; it exits cleanly, which
// under AddressSanitizer includes the leak check. Needs root, the sandbox (scripts/sandbox-hypervisor up 3)
// and promtool; skips otherwise.
//
// The run's length and pace come from the environment, so that CI runs a short form and `bench/run churn`
// the long one: CORVANE_CHURN_SECONDS per configuration (default 30), CORVANE_CHURN_RATE, cycles begun a
// second (default 3), and CORVANE_CHURN_IN_FLIGHT, the most cycles under way at once (default 4): each
// started domain costs about 40 MB and a TCG process, and a start can take several seconds on a loaded
// machine, so the rate reached is reported beside the one asked for. Memory is
// compared with the reading after the first minute, or after the first third of a shorter run: by then
// every thread that a scrape uses has its allocator arena and libvirt its per-thread state, and what
// remains of the run is long enough for a leak to show.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"
#include "support/corvane.hpp"
#include "support/domain_churn.hpp"
#include "support/environment.hpp"
#include "support/promtool.hpp"

namespace corvane::testing {
namespace {

using ::testing::IsEmpty;

constexpr const char* kChurnPrefix = "corvane-test-churn-";
constexpr std::size_t kMiB = 1024 * 1024;

// AddressSanitizer keeps freed memory in a quarantine of up to 256 MB, resident by design, so resident
// memory tells nothing there; its leak checker speaks at corvane's exit instead, in the exit status.
// ThreadSanitizer's shadow and history of every access grow with the run as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

struct ChurnParameters {
  std::chrono::seconds duration{30};
  double rate = 3;
  int in_flight = 4;
  std::chrono::seconds warm_up{20};
};

std::optional<ChurnParameters> ParametersFromEnvironment() {
  const auto seconds = PositiveFromEnvironment("CORVANE_CHURN_SECONDS", 30);
  const auto rate = PositiveFromEnvironment("CORVANE_CHURN_RATE", 3);
  const auto in_flight = PositiveFromEnvironment("CORVANE_CHURN_IN_FLIGHT", 4);
  if (!seconds || !rate || !in_flight) return std::nullopt;
  ChurnParameters parameters;
  parameters.duration = std::chrono::seconds(std::llround(*seconds));
  parameters.rate = *rate;
  parameters.in_flight = static_cast<int>(std::ceil(*in_flight));
  parameters.warm_up = std::min(std::chrono::seconds(60), parameters.duration / 3);
  return parameters;
}

struct Configuration {
  const char* name;
  std::string extra_config;
};

void PrintTo(const Configuration& tested, std::ostream* out) { *out << tested.name; }

// Returns at `until`, or as soon as corvane has ended.
void RunUntil(Corvane& corvane, std::chrono::steady_clock::time_point until) {
  corvane.process().Wait(
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
}

// The first few faults in full, for a failure message that stays readable.
std::string FirstOf(const std::vector<std::string>& faults) {
  std::string text = std::to_string(faults.size()) + " in all; the first:";
  for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 3); ++i)
    text += "\n--- " + faults[i].substr(0, 4000);
  return text;
}

class DomainsComeAndGo : public ::testing::TestWithParam<Configuration> {
 protected:
  void SetUp() override {
    if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
    if (RunCommand("command -v promtool >/dev/null").status != 0) GTEST_SKIP() << "promtool is not installed";
    const auto parameters = ParametersFromEnvironment();
    ASSERT_TRUE(parameters)
        << "CORVANE_CHURN_SECONDS, CORVANE_CHURN_RATE and CORVANE_CHURN_IN_FLIGHT must be positive numbers";
    parameters_ = *parameters;
    ASSERT_THAT(DomainChurn::RemoveAll(kChurnPrefix), IsEmpty()) << "domains left by an earlier run";
  }

  void TearDown() override { EXPECT_THAT(DomainChurn::RemoveAll(kChurnPrefix), IsEmpty()); }

  ChurnParameters parameters_;
};

TEST_P(DomainsComeAndGo, EveryScrapeIsAWholeExpositionAndNothingIsLeftBehind) {
  Corvane corvane({.extra_config = GetParam().extra_config, .level = "info", .libvirt_uri = kSystemUri});
  const pid_t pid = corvane.process().pid();
  const auto first = corvane.Get("/metrics");
  ASSERT_TRUE(first);
  ASSERT_EQ(ExpositionFault(first->body), "");
  const Footprint baseline = SettledFootprint(pid);
  const auto clients = LibvirtdClientPids().count(pid);

  const auto start = std::chrono::steady_clock::now();
  DomainChurn churn(kChurnPrefix + std::to_string(::getpid()) + "-", parameters_.rate, parameters_.in_flight);
  // Two clients as a plain HTTP client, two as Prometheus with its default scrape time-out.
  const Scrapers::Headers prometheus{{kTimeoutHeader, "10"}};
  Scrapers scrapers(corvane.port(), {{}, {}, prometheus, prometheus}, PromtoolFault);
  RunUntil(corvane, start + parameters_.warm_up);
  const std::size_t warmed_up = ResidentBytes(pid);
  RunUntil(corvane, start + parameters_.duration);
  const std::size_t at_the_end = ResidentBytes(pid);
  scrapers.Stop();
  churn.Stop();
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_EQ(corvane.process().Wait(0ms), std::nullopt) << "corvane ended: " << corvane.process().Stderr();
  const auto tally = scrapers.Read();
  const auto cycles = churn.Read();
  EXPECT_TRUE(tally.faults.empty()) << FirstOf(tally.faults);
  EXPECT_TRUE(cycles.faults.empty()) << FirstOf(cycles.faults);
  EXPECT_GT(cycles.cycles, 0U);
  EXPECT_GT(tally.with_samples, 0U);
  EXPECT_TRUE(Eventually([&] { return LibvirtdClientPids().count(pid) == clients; }));
  EXPECT_TRUE(Eventually([&] { return FootprintOf(pid).Within(baseline); }))
      << "descriptors " << FootprintOf(pid).descriptors << " (before " << baseline.descriptors << "), threads "
      << FootprintOf(pid).threads << " (before " << baseline.threads << ")";
  if (kResidentMemoryTells) {
    EXPECT_LE(at_the_end, warmed_up + kMiB)
        << "resident memory grew from " << warmed_up << " to " << at_the_end << " bytes after the warm-up";
  }

  // The figures of the run, for bench/run churn.
  const std::string log = corvane.Log();
  std::cout << "churn: configuration=" << GetParam().name << " seconds=" << elapsed << " rate=" << parameters_.rate
            << " in_flight=" << parameters_.in_flight << " cycles=" << cycles.cycles
            << " cycles_per_s=" << static_cast<double>(cycles.cycles) / elapsed << " answers=" << tally.answers
            << " with_samples=" << tally.with_samples << " without_samples=" << tally.without_samples
            << " faults=" << tally.faults.size() << " rss_warm_kib=" << warmed_up / 1024
            << " rss_end_kib=" << at_the_end / 1024 << " rss_settled_kib=" << ResidentBytes(pid) / 1024
            << " error_lines=" << Count(log, "[ERROR] ")
            << " stats_failures=" << Count(log, "Failed to get domain stats")
            << " gave_up=" << Count(log, "Gave up waiting for libvirt") << "\n";

  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(10s), 0) << corvane.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Configurations, DomainsComeAndGo,
                         ::testing::Values(Configuration{"Default", ""},
                                           Configuration{"EveryGroupNowait",
                                                         std::string(kEveryGroupConfig) + "  nowait: true\n"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace corvane::testing
