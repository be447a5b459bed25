// Scrapes that share the libvirt round in flight: one round for the scrapes that overlap it and ask the
// same, none kept for later ones, each scrape's own bound, and failures that reach every scrape waiting.
// The gated hypervisor holds each round until the test has every scrape waiting for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gated_libvirt.hpp"
#include "metrics/scrape/scrape_bound.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* kUri = "qemu:///system";
constexpr const char* kConnecting = "INFO Connecting to libvirt URI: qemu:///system";
constexpr const char* kSharing = "DEBUG Sharing the libvirt round already in flight";

metrics::ScrapePlan Shared() {
  metrics::ScrapePlan request;
  request.share_rounds = true;
  return request;
}

std::future<metrics::RoundResult> StartScrape(const metrics::BoundedScrapes& scrapes,
                                              std::optional<Clock::duration> bound,
                                              const metrics::ScrapePlan& request = Shared()) {
  return std::async(std::launch::async, [&scrapes, bound, request] {
    return scrapes.ScrapeShared({kUri, request},
                                bound ? std::optional<Clock::time_point>(Clock::now() + *bound) : std::nullopt);
  });
}

void ExpectWebSample(const metrics::RoundResult& result) {
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->cpu.size(), 1U);
  EXPECT_EQ(result->cpu[0].vm, "web");
  EXPECT_EQ(result->cpu[0].value, 7);
}

// Bounded and unbounded scrapes join the same round; a scrape that asks something else has its own; once
// the round is over, the next scrape starts a new one.
TEST(SharedRounds, OverlappingScrapesShareTheRoundInFlightAndLaterOnesStartAnother) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  metrics::BoundedScrapes scrapes(hv);

  std::vector<std::future<metrics::RoundResult>> overlapping;
  overlapping.push_back(StartScrape(scrapes, 30s));
  ASSERT_TRUE(hv->WaitUntilHeld(1));
  overlapping.push_back(StartScrape(scrapes, std::nullopt));
  overlapping.push_back(StartScrape(scrapes, 20s));
  ASSERT_TRUE(Eventually([&] { return scrapes.SharingScrapes() == 3; }));
  metrics::ScrapePlan other = Shared();
  other.exported = VIR_DOMAIN_STATS_STATE;
  auto different = StartScrape(scrapes, 30s, other);
  ASSERT_TRUE(hv->WaitUntilHeld(2));

  hv->OpenGate();
  const auto first = overlapping[0].get();
  ExpectWebSample(first);
  EXPECT_EQ(overlapping[1].get(), first);
  EXPECT_EQ(overlapping[2].get(), first);
  ExpectWebSample(different.get());
  EXPECT_EQ(hv->Opens(), 2);

  EXPECT_EQ(scrapes.SharingScrapes(), 0U);
  const auto later = scrapes.ScrapeShared({kUri, Shared()}, std::nullopt);
  ExpectWebSample(later);
  EXPECT_NE(later, first);
  EXPECT_EQ(hv->Opens(), 3);
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting, kSharing, kSharing, kConnecting, kConnecting));
  EXPECT_TRUE(hv->WaitUntilAllReleased());
}

// A scrape whose bound ends first answers as a bounded scrape does; the round goes on for the others.
TEST(SharedRounds, AScrapeWhoseBoundEndsFirstAnswersWithoutTheRound) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  metrics::BoundedScrapes scrapes(hv);

  auto patient = StartScrape(scrapes, 30s);
  ASSERT_TRUE(hv->WaitUntilHeld(1));
  EXPECT_EQ(scrapes.ScrapeShared({kUri, Shared()}, Clock::now() + 50ms), nullptr);

  hv->OpenGate();
  ExpectWebSample(patient.get());
  EXPECT_EQ(hv->Opens(), 1);
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting, kSharing,
                                       MatchesRegex("ERROR Gave up waiting for libvirt after [0-9.]+m?s; no "
                                                    "hypervisor samples in this scrape")));
  EXPECT_TRUE(hv->WaitUntilAllReleased());
}

TEST(SharedRounds, AnExceptionOfTheRoundReachesEveryScrapeWaitingForIt) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  hv->ThrowAfterGate();
  metrics::BoundedScrapes scrapes(hv);

  auto bounded = StartScrape(scrapes, 30s);
  ASSERT_TRUE(hv->WaitUntilHeld(1));
  auto unbounded = StartScrape(scrapes, std::nullopt);
  ASSERT_TRUE(Eventually([&] { return scrapes.SharingScrapes() == 2; }));

  hv->OpenGate();
  EXPECT_THROW(bounded.get(), std::runtime_error);
  EXPECT_THROW(unbounded.get(), std::runtime_error);
  EXPECT_EQ(hv->Opens(), 1);
  EXPECT_TRUE(hv->WaitUntilAllReleased());
}

// A round that cannot start leaves the table: the next scrape starts its own.
TEST(SharedRounds, ARoundThatCannotStartIsNotJoinedLater) {
  LogCapture log;
  auto hv = std::make_shared<GatedLibvirt>();
  metrics::BoundedScrapes scrapes(hv);
  for (int i = 0; i < metrics::BoundedScrapes::kMaxOutstanding; ++i) {
    EXPECT_TRUE(scrapes.Scrape(kUri, Clock::now() + 10ms).empty());
  }

  EXPECT_EQ(scrapes.ScrapeShared({kUri, Shared()}, Clock::now() + 1h), nullptr);
  EXPECT_EQ(log.Lines().back(),
            "ERROR Skipped libvirt: 4 earlier scrapes are still waiting for it; no hypervisor samples in this scrape");
  EXPECT_EQ(scrapes.SharingScrapes(), 0U);

  hv->OpenGate();
  ASSERT_TRUE(hv->WaitUntilAllReleased());
  ASSERT_TRUE(Eventually([&] { return scrapes.Outstanding() == 0; }));
  ExpectWebSample(scrapes.ScrapeShared({kUri, Shared()}, Clock::now() + 30s));
}

}  // namespace
}  // namespace corvane::testing
