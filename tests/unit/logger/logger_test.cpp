/*
 * Tests the process-wide logger behind Default(): choosing a level from text, filtering by level,
 * joining values, and reporting the caller. The fixture swaps in a plain layout and a Capture
 * writer, so what the logging functions emit lands in lines_ for comparison. Because that logger
 * outlives a test, SetUp sets its layout, output, caller reporting and level anew, and TearDown
 * takes the Capture away again.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "logger/output.hpp"

namespace corvane::logger {
namespace {

// Collects the lines the logger hands to its output.
class Capture final : public Writer {
 public:
  explicit Capture(std::vector<std::string>& lines) : lines_(lines) {}
  MaybeError Write(std::string_view line) override {
    lines_.emplace_back(line);
    return std::nullopt;
  }

 private:
  // Refers to the fixture's vector, so this writer must be replaced before the fixture is
  // destroyed.
  std::vector<std::string>& lines_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Default().SetLayout(std::make_unique<BootstrapLayout>([] { return false; }));
    Default().SetOutput(std::make_unique<Capture>(lines_));
    Default().SetReportCaller(false);
    Default().SetLevel(Level::kInfo);
  }
  void TearDown() override {
    InitDefaultLog();
    // Drops the Capture while lines_ still exists; a later log line would otherwise write through
    // a dangling reference.
    Default().SetOutput(std::make_unique<StderrWriter>());
  }

  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, InitMatchesLevelTextsWithoutRegardToCase) {
  struct Case {
    std::string text;
    Level level;
  } cases[] = {{"info", Level::kInfo},   {"INFO", Level::kInfo},    {"Info", Level::kInfo},   {"debug", Level::kDebug},
               {"DEBUG", Level::kDebug}, {"WARN", Level::kWarning}, {"warn", Level::kWarning}};
  for (const auto& c : cases) {
    Init(nullptr, c.text);
    EXPECT_EQ(Default().GetLevel(), c.level) << c.text;
  }
  // A recognised text changes the level silently.
  EXPECT_TRUE(lines_.empty());
}

// Only the short form "warn" is known, so even "warning" counts as unknown. The two notices are
// themselves warnings and therefore pass the level just selected.
TEST_F(LoggerTest, UnknownLevelTextsSelectWarningAndSaySo) {
  for (std::string text : {"warning", "ERROR", "trace", ""}) {
    lines_.clear();
    Init(nullptr, text);
    EXPECT_EQ(Default().GetLevel(), Level::kWarning);
    std::string lower = text;
    // std::tolower needs a value in the range of unsigned char; a negative char would be undefined
    // behaviour.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(lines_.size(), 2u) << text;
    EXPECT_EQ(lines_[0], "level=warning msg=\"unknown log level: " + lower + ", use default level: warn\"\n");
    EXPECT_EQ(lines_[1], "level=warning msg=\"support level is [debug,info,warn]\"\n");
  }
}

TEST_F(LoggerTest, LinesAboveTheLevelAreNotWrittenNorFormatted) {
  Default().SetLevel(Level::kWarning);
  Infof("hidden {}", 1);
  Debugf("hidden");
  Warnf("shown {}", 2);
  Errorf("shown {}", 3);
  EXPECT_EQ(lines_, (std::vector<std::string>{"level=warning msg=\"shown 2\"\n", "level=error msg=\"shown 3\"\n"}));
}

TEST_F(LoggerTest, ValueLogJoinsWithBlanksOnlyBetweenNonTexts) {
  LogValues(Level::kError, "Failed to unpack config: ", Error("EOF"));
  // A blank goes in only where neither neighbour is a text: between 1 and 2, and between the two
  // errors, but not around "c". That gives "ab1 2ce f".
  LogValues(Level::kInfo, "a", "b", 1, 2, "c", Error("e"), Error("f"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"level=error msg=\"Failed to unpack config: EOF\"\n",
                                              "level=info msg=\"ab1 2ce f\"\n"}));
}

TEST_F(LoggerTest, LogOutputPrintsAndLogsAtInfo) {
  testing::internal::CaptureStdout();
  LogOutput("Shutting down server...");
  Default().SetLevel(Level::kWarning);
  // Printing ignores the level: this text still reaches standard output, without a newline, but
  // adds no log line.
  LogOutput("quiet {}", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shutting down server...quiet 1");
  EXPECT_EQ(lines_, (std::vector<std::string>{"level=info msg=\"Shutting down server...\"\n"}));
}

TEST_F(LoggerTest, CallerIsTheLoggingStatementWhileReportingIsOn) {
  Default().SetLayout(std::make_unique<FileLayout>());
  Default().SetReportCaller(true);
  // The logging call must stay on the very next line, or the expected number is wrong.
  int line = __LINE__ + 1;
  Infof("here");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(std::string("[") + __FILE__ + ":" + std::to_string(line) + "]:  here\n"), std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace corvane::logger
