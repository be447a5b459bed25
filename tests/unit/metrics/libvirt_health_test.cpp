// How a scrape's libvirt work is reported: the outcome of each path through a scrape, and the libvirt
// health families with their versions read at most once a minute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_libvirt.hpp"
#include "metrics/scrape/libvirt_health.hpp"
#include "metrics/scrape/pipeline.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Checks what a scrape reports about its own libvirt work. A parameterized suite runs RunScrape
// over a fake hypervisor with at most one failure switched on and compares the outcome's up flag
// and domain count. The LibvirtHealth tests then feed hand-made outcomes to Emit, collect the
// samples in a map keyed by series, and move time by passing time points to ClaimVersionsRead, so
// the one-minute limit is tested without waiting.
struct OutcomeCase {
  std::string name;
  bool open_fails = false;
  bool stats_fails = false;
  bool hostname_fails = false;
  bool up = false;
  std::size_t domains = 0;
};

class ScrapeOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ScrapeOutcome, UpWhenTheConnectionOpenedAndTheStatisticsCallSucceeded) {
  LogCapture log;
  FakeLibvirt hv;
  // Both domains are present in every case, so a count of 0 in a failing case shows that the
  // scrape got no records, not that the host was empty.
  hv.domains = {{"web", CpuParams(1), false}, {"db", CpuParams(2), false}};
  hv.open_fails = GetParam().open_fails;
  hv.stats_fails = GetParam().stats_fails;
  hv.hostname_fails = GetParam().hostname_fails;
  const auto outcome = metrics::RunScrape(hv, {"qemu:///system", {}, true}).outcome;
  EXPECT_EQ(outcome.up, GetParam().up);
  EXPECT_EQ(outcome.domains, GetParam().domains);
  EXPECT_GT(outcome.duration.count(), 0);
  EXPECT_EQ(outcome.versions, std::nullopt) << "the fake offers no versions";
  hv.ExpectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ScrapeOutcome,
    ::testing::Values(OutcomeCase{.name = "answered", .up = true, .domains = 2},
                      OutcomeCase{.name = "open_fails", .open_fails = true},
                      OutcomeCase{.name = "stats_fail", .stats_fails = true},
                      OutcomeCase{
                          .name = "hostname_fails_after_the_call", .hostname_fails = true, .up = true, .domains = 2}),
    [](const auto& tested) { return tested.param.name; });

class Collected final : public expo::SampleSink {
 public:
  void Send(expo::Sample sample) override {
    std::string series = sample.desc().name();
    for (std::size_t i = 0; i < sample.label_values().size(); ++i) {
      series += (i == 0 ? "{" : ",") + sample.desc().label_names()[i] + "=" + sample.label_values()[i];
    }
    if (!sample.label_values().empty()) series += "}";
    samples[series] = sample.value();
  }
  std::map<std::string, double> samples;
};

TEST(LibvirtHealth, VersionsAreReadAtMostOnceAMinuteAndKeptBetweenReads) {
  metrics::LibvirtHealth health;
  const auto start = metrics::LibvirtHealth::Clock::now();
  ASSERT_TRUE(health.ClaimVersionsRead(start));
  EXPECT_FALSE(health.ClaimVersionsRead(start + 1s)) << "claimed by the first scrape";

  Collected first;
  // The raw numbers pack major * 1000000 + minor * 1000 + release, so 10001002 comes out as 10.1.2
  // and 8002000 as 8.2.0. The last argument says that this scrape holds the claim on the versions
  // read.
  health.Emit(
      first,
      {.up = true, .domains = 3, .duration = 250ms, .versions = metrics::LibvirtVersions{9000000, 10001002, 8002000}},
      true);
  EXPECT_EQ(first.samples, (std::map<std::string, double>{
                               {"libvirt_up", 1},
                               {"libvirt_domains", 3},
                               {"libvirt_scrape_duration_seconds", 0.25},
                               {"libvirt_versions_info{library=9.0.0,daemon=10.1.2,hypervisor=8.2.0}", 1}}));

  EXPECT_FALSE(health.ClaimVersionsRead(start + 59s));
  Collected down;
  health.Emit(down, {}, false);
  EXPECT_EQ(down.samples["libvirt_up"], 0);
  EXPECT_EQ(down.samples.count("libvirt_versions_info{library=9.0.0,daemon=10.1.2,hypervisor=8.2.0}"), 1U)
      << "the versions last read stay";
  // Refused at 59 s, granted at 61 s: the refused claims in between do not push the minute
  // forward.
  EXPECT_TRUE(health.ClaimVersionsRead(start + 61s));
}

TEST(LibvirtHealth, AClaimedReadThatGotNoVersionsIsTriedAgainAtTheNextScrape) {
  metrics::LibvirtHealth health;
  const auto start = metrics::LibvirtHealth::Clock::now();
  ASSERT_TRUE(health.ClaimVersionsRead(start));
  Collected unreachable;
  // Claimed, but without versions: this Emit gives the claim back, so the next one is granted
  // after 1 s, where the test above is refused at the same point.
  health.Emit(unreachable, {}, true);
  EXPECT_EQ(unreachable.samples.size(), 3U) << "no versions family before a read succeeded";
  EXPECT_TRUE(health.ClaimVersionsRead(start + 1s));
}

}  // namespace
}  // namespace corvane::testing
