// When each guest's agent is asked, on a clock of the test's own: at most once per interval, a back-off
// that doubles after failures up to its cap, nothing while the agent is away or already being asked, at
// once when it comes back, and no use for an answer about a domain that left meanwhile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/guest/guest_schedule.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using metrics::AgentState;
using metrics::GuestAsk;
using metrics::GuestSchedule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GuestScheduleTest : public ::testing::Test {
 protected:
  std::vector<std::string> Due(std::size_t limit = 10) {
    asks_ = schedule_.TakeDue(now_, limit);
    std::vector<std::string> uuids;
    for (const GuestAsk& ask : asks_) uuids.push_back(ask.uuid);
    return uuids;
  }
  // The asks taken last end now, each answered or not; they started `took` ago.
  void End(bool answered, GuestSchedule::Clock::duration took = 1s) {
    for (const GuestAsk& ask : asks_) EXPECT_TRUE(schedule_.Done(ask, answered, now_ - took, now_)) << ask.uuid;
    asks_.clear();
  }

  GuestSchedule::Clock::time_point now_ = GuestSchedule::Clock::now();
  GuestSchedule schedule_{60s};
  std::vector<GuestAsk> asks_;
};

TEST_F(GuestScheduleTest, AnAnsweringAgentIsAskedOncePerIntervalFromItsLastStart) {
  schedule_.Seen("a", "web", AgentState::kConnected, now_, false);
  EXPECT_THAT(Due(), ElementsAre("a"));
  EXPECT_THAT(schedule_.TakeDue(now_, 10), IsEmpty());  // being asked
  now_ += 2s;
  End(true, 2s);
  EXPECT_EQ(schedule_.NextDue(), now_ + 58s);
  now_ += 57s;
  EXPECT_THAT(Due(), IsEmpty());
  now_ += 1s;
  EXPECT_THAT(Due(), ElementsAre("a"));
}

TEST_F(GuestScheduleTest, FailuresBackOffDoublingUpToTheCap) {
  schedule_.Seen("a", "web", AgentState::kUnknown, now_, false);
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) {
    ASSERT_THAT(Due(), ElementsAre("a"));
    End(false);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*schedule_.NextDue() - now_));
    now_ = *schedule_.NextDue();
  }
  EXPECT_THAT(waits, ElementsAre(120s, 240s, 480s, 600s, 600s, 600s));
  // An answer ends the back-off.
  ASSERT_THAT(Due(), ElementsAre("a"));
  End(true, 0s);
  EXPECT_EQ(schedule_.NextDue(), now_ + 60s);
}

TEST_F(GuestScheduleTest, AnIntervalLongerThanTheCapIsTheLongestWait) {
  GuestSchedule hourly(1h);
  hourly.Seen("a", "web", AgentState::kConnected, now_, false);
  for (int i = 0; i < 3; ++i) {
    const auto asks = hourly.TakeDue(*hourly.NextDue(), 1);
    ASSERT_EQ(asks.size(), 1U);
    now_ = *hourly.NextDue();
    hourly.Done(asks[0], false, now_, now_);
    EXPECT_EQ(*hourly.NextDue() - now_, std::chrono::hours(1));
  }
}

// An agent that is away is not asked; when it comes back it is asked at once, its failures forgotten.
TEST_F(GuestScheduleTest, AnAgentAwayIsNotAskedAndOneBackIsAskedAtOnce) {
  schedule_.Seen("a", "web", AgentState::kDisconnected, now_, false);
  EXPECT_THAT(Due(), IsEmpty());
  EXPECT_EQ(schedule_.NextDue(), std::nullopt);

  schedule_.Seen("a", "web", AgentState::kConnected, now_, false);
  EXPECT_THAT(Due(), ElementsAre("a"));
  End(false);
  schedule_.Seen("a", "web", AgentState::kConnected, now_, false);  // a refresh: no news
  EXPECT_EQ(schedule_.NextDue(), now_ + 120s);
  schedule_.Seen("a", "web", AgentState::kConnected, now_, true);  // its agent connected again
  EXPECT_THAT(Due(), ElementsAre("a"));
}

TEST_F(GuestScheduleTest, DueDomainsGoEarliestFirstUpToTheLimit) {
  schedule_.Seen("c", "c", AgentState::kConnected, now_, false);
  now_ += 1s;
  schedule_.Seen("a", "a", AgentState::kConnected, now_, false);
  now_ += 1s;
  schedule_.Seen("b", "b", AgentState::kConnected, now_, false);
  EXPECT_EQ(schedule_.DueSince(now_), 3U);
  EXPECT_THAT(Due(2), ElementsAre("c", "a"));
  EXPECT_EQ(schedule_.DueSince(now_), 1U);
  EXPECT_EQ(schedule_.DueSince(now_ - 1s), 0U);
  // An ask that could not start is due as before.
  schedule_.Return(asks_[1]);
  EXPECT_THAT(Due(), ElementsAre("a", "b"));
}

// An ask under way for kAnswerWait is late, once; the schedule wakes its owner for it.
TEST_F(GuestScheduleTest, AnAskUnderWayTooLongIsLateOnce) {
  schedule_.Seen("a", "web", AgentState::kConnected, now_, false);
  EXPECT_THAT(Due(), ElementsAre("a"));
  EXPECT_EQ(schedule_.NextDue(), now_ + GuestSchedule::kAnswerWait);
  now_ += GuestSchedule::kAnswerWait - 1s;
  EXPECT_THAT(schedule_.TakeLate(now_), IsEmpty());
  now_ += 1s;
  const auto late = schedule_.TakeLate(now_);
  ASSERT_EQ(late.size(), 1U);
  EXPECT_EQ(late[0].vm, "web");
  EXPECT_THAT(schedule_.TakeLate(now_ + 1h), IsEmpty());
  EXPECT_EQ(schedule_.NextDue(), std::nullopt);
  // The ask that ends at last counts as any other.
  now_ += 1h;
  End(false, 1h);
  EXPECT_EQ(schedule_.NextDue(), now_ + 120s);
}

// An answer about a domain that stopped, or stopped and started again, while it was being asked is of
// no use.
TEST_F(GuestScheduleTest, AnAnswerOutlivingItsDomainIsOfNoUse) {
  schedule_.Seen("a", "web", AgentState::kConnected, now_, false);
  schedule_.Seen("b", "db", AgentState::kConnected, now_, false);
  const auto asks = schedule_.TakeDue(now_, 10);
  ASSERT_EQ(asks.size(), 2U);
  schedule_.Forget("a");
  schedule_.Retain({});
  schedule_.Seen("b", "db", AgentState::kConnected, now_, false);
  EXPECT_FALSE(schedule_.Done(asks[0], true, now_, now_));
  EXPECT_FALSE(schedule_.Done(asks[1], true, now_, now_));
  EXPECT_THAT(Due(), ElementsAre("b"));
}

}  // namespace
}  // namespace corvane::testing
