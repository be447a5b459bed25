// The counts of domain events: series per domain and labels, a gone domain's series kept for the retention
// time and then forgotten, and the bound on series, which drops new series but never counts already kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/events/event_counts.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using metrics::EventCounts;
using metrics::EventFamily;
using metrics::EventSeries;
using ::testing::ElementsAre;
using Sample = std::tuple<std::string, std::string, std::uint64_t>;  // vm, first label or family, count

const EventSeries kBooted{EventFamily::kLifecycle, {"started", "booted"}};
const EventSeries kDestroyed{EventFamily::kLifecycle, {"stopped", "destroyed"}};
const EventSeries kReboot{EventFamily::kReboot, {}};

std::vector<Sample> Samples(EventCounts& counts, EventCounts::Clock::time_point now) {
  std::vector<Sample> samples;
  for (const auto& sample : counts.Snapshot(now).samples) {
    const auto& labels = sample.series.labels;
    samples.emplace_back(sample.vm, labels.empty() ? "reboot" : labels.back(), sample.count);
  }
  return samples;
}

TEST(EventCounts, CountsPerDomainAndSeriesAndKeepsAGoneDomainForTheRetentionTime) {
  EventCounts counts(metrics::EventCountLimits{100, 10min});
  const auto t0 = EventCounts::Clock::now();
  counts.Count("web", "u-web", kBooted, t0);
  counts.Count("web", "u-web", kReboot, t0, 3);
  counts.Count("db", "u-db", kBooted, t0);
  counts.Count("web", "u-web", kBooted, t0);
  EXPECT_THAT(Samples(counts, t0),
              ElementsAre(Sample{"db", "booted", 1}, Sample{"web", "booted", 2}, Sample{"web", "reboot", 3}));

  counts.Gone("web", "u-web", t0);
  counts.Gone("db", "u-db-before", t0);  // a domain of that name that is no more: not this one
  EXPECT_EQ(Samples(counts, t0 + 10min - 1ms).size(), 3U) << "kept for the retention time";
  EXPECT_THAT(Samples(counts, t0 + 10min), ElementsAre(Sample{"db", "booted", 1}));

  // A domain that comes back within the retention time keeps its counts; one defined anew starts over.
  counts.Count("db", "u-db", kDestroyed, t0);
  counts.Gone("db", std::nullopt, t0 + 1min);
  counts.Count("db", "u-db", kBooted, t0 + 2min);
  counts.Retain({"db"}, t0 + 2min);
  EXPECT_THAT(Samples(counts, t0 + 20min), ElementsAre(Sample{"db", "booted", 2}, Sample{"db", "destroyed", 1}));
  counts.Retain({}, t0 + 20min);
  EXPECT_THAT(Samples(counts, t0 + 30min), ::testing::IsEmpty());
  counts.Count("db", "u-db-2", kBooted, t0 + 30min);
  EXPECT_THAT(Samples(counts, t0 + 30min), ElementsAre(Sample{"db", "booted", 1}));
}

TEST(EventCounts, TheBoundDropsNewSeriesUntilAGoneDomainMakesRoom) {
  EventCounts counts(metrics::EventCountLimits{2, 10min});
  const auto t0 = EventCounts::Clock::now();
  EXPECT_TRUE(counts.Count("web", "u-web", kBooted, t0));
  EXPECT_TRUE(counts.Count("db", "u-db", kBooted, t0));
  EXPECT_FALSE(counts.Count("web", "u-web", kReboot, t0, 4));
  EXPECT_FALSE(counts.Count("cache", "u-cache", kBooted, t0));
  EXPECT_TRUE(counts.Count("web", "u-web", kBooted, t0)) << "a kept series still counts at the bound";
  EXPECT_EQ(counts.TakeDropped(), 5U);
  EXPECT_EQ(counts.TakeDropped(), 0U);

  counts.Gone("db", "u-db", t0);
  EXPECT_FALSE(counts.Count("cache", "u-cache", kBooted, t0 + 5min)) << "still kept";
  EXPECT_TRUE(counts.Count("cache", "u-cache", kBooted, t0 + 10min)) << "forgotten: room for one";
  EXPECT_THAT(Samples(counts, t0 + 10min), ElementsAre(Sample{"cache", "booted", 1}, Sample{"web", "booted", 2}));
}

}  // namespace
}  // namespace corvane::testing
