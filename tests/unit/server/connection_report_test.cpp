/*
 * Feeds made-up connection events to a ConnectionReport and checks which of them produce text.
 * Line limits its output to one line a second and takes the time as an argument, so the limit is
 * tested without sleeping. BoundLine decides separately whether the connection bound still has to
 * be stated, and calling the report itself writes to the log. A report remembers earlier events,
 * so their order matters and each test starts with a new one.
 */
#include "server/connection_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using Kind = http::ConnectionEvent::Kind;

const http::ConnectionBound kBound{.connections = 40, .description = "open files allow 40"};

TEST(ConnectionReport, OneLineASecondAtMostCountingWhatCameSinceTheLastLine) {
  ConnectionReport report(kBound);
  const auto start = ConnectionReport::Clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    Kind kind;
    const char* detail;
    std::optional<std::string> line;
  };
  // Each line restarts the counts and includes its own event. The line at 1000ms covers the
  // refusal at 10ms, the evictions at 20ms and 1000ms and the failed accept at 999ms. Exactly one
  // second is enough for a new line; 1500ms is only half a second later, so that failure waits and
  // is counted at 5000ms.
  const Step steps[] = {
      {0ms, Kind::kRefused, "no thread",
       "Refused a connection: no thread (1 refused, 0 evicted, 0 failed accepts since the last report)"},
      {10ms, Kind::kRefused, "no thread", std::nullopt},
      {20ms, Kind::kEvicted, "room made", std::nullopt},
      {30ms, Kind::kIoFailed, "read: timed out", std::nullopt},        // debug lines are not counted here
      {40ms, Kind::kHandlerFailed, "/metrics: broken", std::nullopt},  // nor the lines of failed handlers
      {999ms, Kind::kAcceptFailed, "too many open files", std::nullopt},
      {1000ms, Kind::kEvicted, "room made",
       "Evicted a connection: room made (1 refused, 2 evicted, 1 failed accepts since the last report)"},
      {1500ms, Kind::kAcceptFailed, "too many open files", std::nullopt},
      {5000ms, Kind::kAcceptFailed, "too many open files",
       "Accept failed: too many open files (0 refused, 0 evicted, 2 failed accepts since the last report)"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(report.Line({step.kind, step.detail}, start + step.at), step.line) << "at " << step.at.count() << "ms";
  }
}

TEST(ConnectionReport, StatesTheBoundOnceWhenItFirstClosesOrRefusesAConnection) {
  ConnectionReport report(kBound);
  EXPECT_EQ(report.BoundLine({Kind::kIoFailed, "read: timed out"}), std::nullopt);
  EXPECT_EQ(report.BoundLine({Kind::kAcceptFailed, "too many open files"}), std::nullopt);
  // The two failures above neither state the bound nor use up its single statement. Once an
  // eviction has stated it, a first refusal does not state it again.
  EXPECT_EQ(report.BoundLine({Kind::kEvicted, "room made"}),
            "Accepting at most 40 connections at once (open files allow 40)");
  EXPECT_EQ(report.BoundLine({Kind::kRefused, "no thread"}), std::nullopt);
  EXPECT_EQ(report.BoundLine({Kind::kEvicted, "room made"}), std::nullopt);
}

TEST(ConnectionReport, EachHandlerFailureIsAnErrorLineOfItsOwn) {
  const corvane::testing::LogCapture log;
  ConnectionReport report(kBound);
  // Handler failures bypass the one-second limit: both calls follow directly on each other and
  // both are logged. The detail brings its own quotes around the path.
  report({Kind::kHandlerFailed, R"("/metrics": broken)"});
  report({Kind::kHandlerFailed, R"("/": unknown exception)"});
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(R"(ERROR Failed to serve "/metrics": broken)",
                                                  R"(ERROR Failed to serve "/": unknown exception)"));
}

}  // namespace
}  // namespace corvane::server
