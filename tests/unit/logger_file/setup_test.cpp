/*
 * Tests SetupLog, which takes the process-wide logger from its bootstrap phase on standard error
 * to a rotating log file described by a Config. Each test builds a Config, calls SetupLog, logs
 * through the usual functions and reads the file or the captured standard error. Lines in the file
 * carry a time that differs from run to run, so SplitTime separates it from the rest, which is
 * compared exactly.
 */
#include "logger/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "files.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"

namespace corvane::logger {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;

// Every test starts from the bootstrap phase, as the process does, with the clock read in UTC.
class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The logger is shared by the whole process, so the file output a previous test left behind is
    // replaced here.
    Default().SetOutput(std::make_unique<StderrWriter>());
    Default().SetReportCaller(false);
    InitDefaultLog();
  }

  // Logs at debug level, so that nothing the tests write is filtered out unless they change the
  // level; 168h is a maximum age of seven days.
  Config MakeConfig(std::string max_size = "10MB") const { return Config{"debug", log_, std::move(max_size), 168h}; }

  TempDir dir_;
  // The logs directory does not exist yet, so a test can tell whether SetupLog created it.
  std::string log_ = dir_.Path("logs/exporter.log");
};

// Splits "[INFO] <time>  [<file>:<line>]:  <message>" at the time, which is checked apart.
struct FileLine {
  std::string time;
  std::string rest;
};

FileLine SplitTime(const std::string& line) {
  const std::size_t start = line.find("] ");
  // Looks for the blank that ends the time, starting after "] "; a failed first search is passed
  // on as npos.
  const std::size_t end = start == std::string::npos ? start : line.find(' ', start + 2);
  if (end == std::string::npos) return {"", line};
  // Only the time is cut out and the blanks on both sides stay: "[INFO] T  [f:1]:  m" leaves
  // "[INFO]   [f:1]:  m", with three blanks. A line without a time comes back whole in rest.
  return {line.substr(start + 2, end - start - 2), line.substr(0, start + 2) + line.substr(end)};
}

TEST_F(SetupLogTest, FileLinesCarryLevelUtcTimeAndTheLoggingStatement) {
  ASSERT_EQ(SetupLog(MakeConfig()), std::nullopt);
  const auto before = std::chrono::system_clock::now();
  // The call must follow directly, as the expected text contains its line number. The same holds
  // for the three numbered calls in the next test.
  const int line = __LINE__ + 1;
  Infof("hello {}", "world");
  FileLine got = SplitTime(ReadFile(log_));

  EXPECT_EQ(got.rest, fmt::format("[INFO]   [{}:{}]:  hello world\n", __FILE__, line));
  // RFC 3339 in UTC: Z for the zone, the fraction without trailing zeros and without a point when zero.
  EXPECT_TRUE(std::regex_match(got.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)"))) << got.time;
  std::tm tm{};
  // The format ends at the seconds, so a fraction and the Z are left unread.
  ASSERT_NE(::strptime(got.time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  // timegm reads the fields as UTC, whereas mktime would apply the local zone.
  const auto logged = std::chrono::system_clock::from_time_t(::timegm(&tm));
  // The parsed time has lost its fraction, so the lower bound is cut to whole seconds as well;
  // otherwise a line logged within the same second could seem too early.
  EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), logged);
  EXPECT_LE(logged, std::chrono::system_clock::now());
}

// Text that looks like a layout placeholder must not be expanded, and a newline at the end of the
// message is kept, which leaves an empty line in the file.
TEST_F(SetupLogTest, MessagesAreWrittenUnchanged) {
  ASSERT_EQ(SetupLog(MakeConfig()), std::nullopt);
  const std::string file = __FILE__;
  const int first = __LINE__ + 1;
  Warnf("%time% %levelname% [%filename%:%lineno%]");
  const int second = __LINE__ + 1;
  Debugf("ends in a newline\n");
  const int third = __LINE__ + 1;
  LogValues(Level::kError, "value log: ", 42, 7);

  std::string content = ReadFile(log_);
  std::string expected = fmt::format("[WARNING]   [{}:{}]:  %time% %levelname% [%filename%:%lineno%]\n", file, first) +
                         fmt::format("[DEBUG]   [{}:{}]:  ends in a newline\n\n", file, second) +
                         fmt::format("[ERROR]   [{}:{}]:  value log: 42 7\n", file, third);
  std::string without_times;
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    std::string line = content.substr(at, end + 1 - at);
    // The empty line left by the second message has no time to cut out and is kept as it is.
    without_times += line == "\n" ? line : SplitTime(line).rest;
    at = end + 1;
  }
  EXPECT_EQ(without_times, expected);
}

TEST_F(SetupLogTest, ConfiguredLevelFiltersLines) {
  Config config = MakeConfig();
  // Upper case on purpose: the configured level is matched without regard to case.
  config.Level = "INFO";
  ASSERT_EQ(SetupLog(config), std::nullopt);
  Debugf("debug line");
  Infof("info line");
  const std::string content = ReadFile(log_);
  EXPECT_EQ(content.find("debug line"), std::string::npos);
  EXPECT_NE(content.find("info line"), std::string::npos);
}

TEST_F(SetupLogTest, SizeLimitReachesTheRotator) {
  struct Case {
    std::string max_size;
    bool rotated;
  };
  // 15 EB is beyond the rotator's signed range and means no limit; 0 rotates before every second line.
  for (const Case& c : {Case{"15EB", false}, Case{"0", true}}) {
    // A directory for each case, so that a rotated file from one cannot be mistaken for the
    // other's.
    TempDir dir;
    Config config = MakeConfig(c.max_size);
    config.LogPath = dir.Path("exporter.log");
    ASSERT_EQ(SetupLog(config), std::nullopt);
    Infof("one");
    Infof("two");
    EXPECT_EQ(Exists(config.LogPath + ".1"), c.rotated) << c.max_size;
  }
}

TEST_F(SetupLogTest, UnparsableSizeIsLoggedOnStandardErrorAndCreatesNothing) {
  ::testing::internal::CaptureStderr();
  // The size is parsed before the output is switched, so the error still goes to standard error in
  // the bootstrap form, and no directory is made.
  MaybeError err = SetupLog(MakeConfig("10XB"));
  std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "unhandled size name: xb");
  EXPECT_EQ(stderr_text, "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n");
  EXPECT_FALSE(Exists(dir_.Path("logs")));
}

TEST_F(SetupLogTest, EveryLineToAnUnopenablePathIsReportedOnStandardError) {
  testing::WriteFile(dir_.Path("plain"), "");
  Config config = MakeConfig();
  config.LogPath = dir_.Path("plain/exporter.log");
  // Setup succeeds although the path is unusable, because the file is only opened when a line is
  // written.
  ASSERT_EQ(SetupLog(config), std::nullopt);

  ::testing::internal::CaptureStderr();
  Infof("one");
  Errorf("two");
  std::string stderr_text = ::testing::internal::GetCapturedStderr();

  const std::string report = "Failed to write to log, stat " + config.LogPath + ": Not a directory\n";
  // One report for each of the two lines: the failure neither silences the logger nor stops the
  // program.
  EXPECT_EQ(stderr_text, report + report);
}

}  // namespace
}  // namespace corvane::logger
