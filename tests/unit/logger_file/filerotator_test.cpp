/*
 * Drives FileRotator against real files in a temporary directory. Write is expected to open the
 * log lazily, rotate beforehand if the file is already over its size or age limit, and then
 * append; rotation shifts the current file to .1 and the numbered ones up by one, with .4 the last
 * kept. The tests read the files back after each sequence of lines, and cover failures too: paths
 * that cannot be opened, files removed from outside and shifts that are blocked. Close lets go of
 * the file, and a later Write picks it up again.
 */
#include "logger/filerotator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"

namespace corvane::logger {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Together with kNoAgeLimit this switches off one trigger, so that a test sees only the other.
constexpr std::int64_t kNoSizeLimit = std::numeric_limits<std::int64_t>::max();
constexpr Duration kNoAgeLimit = 24h;

// A 60-byte line that names itself.
std::string Line(int n) {
  std::string line = "line " + std::to_string(n) + " ";
  // 59 characters plus the newline make 60 bytes whatever the number of digits, so sizes in the
  // tests can be counted in lines.
  line.resize(59, '.');
  return line + "\n";
}

// Moves the access and modification times back by the given span, to make a file look old without
// waiting.
void SetModified(const std::string& path, std::chrono::seconds ago) {
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ago.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// Takes the wording from the system, so expected messages do not depend on the C library's texts.
std::string SystemReason(int err) { return std::strerror(err); }

class FileRotatorTest : public ::testing::Test {
 protected:
  // Permission bits are checked before the creation mask applies.
  void SetUp() override { old_mask_ = ::umask(0); }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { ::umask(old_mask_); }

  void WriteLines(FileRotator& rotator, int first, int last) {
    for (int n = first; n <= last; ++n) ASSERT_EQ(rotator.Write(Line(n)), std::nullopt) << "line " << n;
  }

  TempDir dir_;
  // Built from dir_, so it must be declared after it: members are initialised in order of
  // declaration.
  std::string log_ = dir_.Path("exporter.log");

 private:
  mode_t old_mask_ = 0;
};

TEST_F(FileRotatorTest, CreatesMissingDirectoriesAtOnceAndTheFileOnTheFirstLine) {
  std::string log = dir_.Path("a/b/exporter.log");
  auto rotator = NewFileRotator(log, kNoSizeLimit, kNoAgeLimit);

  EXPECT_EQ(Mode(dir_.Path("a")), 0755);
  EXPECT_EQ(Mode(dir_.Path("a/b")), 0755);
  // Creating the rotator makes the directories only; the file waits for the first Write.
  EXPECT_FALSE(Exists(log));

  ASSERT_EQ(rotator->Write("first\n"), std::nullopt);
  ASSERT_EQ(rotator->Write("second\n"), std::nullopt);
  EXPECT_EQ(ReadFile(log), "first\nsecond\n");
  // The full 0666 shows only because SetUp cleared the creation mask.
  EXPECT_EQ(Mode(log), 0666);
}

TEST_F(FileRotatorTest, DirectoryPartIsCleanedBeforeItIsCreated) {
  // The path is cleaned as text: "x/.." cancels out before anything is created, so x never
  // appears, and repeated slashes collapse.
  auto rotator = NewFileRotator(dir_.Path("x/../y//z///exporter.log"), kNoSizeLimit, kNoAgeLimit);
  EXPECT_FALSE(Exists(dir_.Path("x")));
  EXPECT_EQ(Mode(dir_.Path("y/z")), 0755);
}

// One limit, the number of 60-byte lines written under it, and where each line must end up.
struct SizeCase {
  const char* name;
  std::int64_t max_size;
  int lines;
  std::vector<std::vector<int>> files;  // line numbers in the current file, then .1, .2, ...

  // Makes GoogleTest print the case's name instead of the bytes of the struct.
  friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }
};

class SizeRotationTest : public FileRotatorTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeRotationTest, RotatesOnlyOnceTheFileIsLargerThanTheLimit) {
  const SizeCase& c = GetParam();
  auto rotator = NewFileRotator(log_, c.max_size, kNoAgeLimit);
  WriteLines(*rotator, 1, c.lines);

  for (std::size_t i = 0; i < c.files.size(); ++i) {
    // Index 0 is the current file, index 1 is .1, and so on towards older files.
    std::string path = i == 0 ? log_ : log_ + "." + std::to_string(i);
    std::string expected;
    for (int n : c.files[i]) expected += Line(n);
    EXPECT_EQ(ReadFile(path), expected) << path;
  }
  // The first number past the expected files must be unused, which also shows that the oldest file
  // was dropped.
  EXPECT_FALSE(Exists(log_ + "." + std::to_string(c.files.size()))) << "one rotated file too many";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SizeRotationTest,
    ::testing::Values(
        // Two 60-byte lines make 120 > 100 bytes; the third line starts a new file.
        SizeCase{"LinesCrossTheLimit", 100, 3, {{3}, {1, 2}}},
        // Exactly at the limit takes one more line; the line after that rotates.
        SizeCase{"ExactlyAtTheLimit", 120, 4, {{4}, {1, 2, 3}}},
        SizeCase{"ZeroHoldsOneLinePerFile", 0, 3, {{3}, {2}, {1}}},
        // Five rotations: the current file and .1 to .4 remain, the first line (once in .4) is gone.
        SizeCase{"FiveRotationsKeepFiveFiles", 0, 6, {{6}, {5}, {4}, {3}, {2}}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(FileRotatorTest, GapsInTheNumberedFilesAreKept) {
  WriteFile(log_, "current\n");
  WriteFile(log_ + ".1", "one\n");
  WriteFile(log_ + ".3", "three\n");
  // With a limit of 0, the 8 bytes already in the file are enough to rotate before the first line.
  auto rotator = NewFileRotator(log_, 0, kNoAgeLimit);

  ASSERT_EQ(rotator->Write("new\n"), std::nullopt);

  EXPECT_EQ(ReadFile(log_), "new\n");
  EXPECT_EQ(ReadFile(log_ + ".1"), "current\n");
  EXPECT_EQ(ReadFile(log_ + ".2"), "one\n");
  // Each file moves up by exactly one: .1 becomes .2 and .3 becomes .4. The hole moves along from
  // .2 to .3 instead of being closed.
  EXPECT_FALSE(Exists(log_ + ".3"));
  EXPECT_EQ(ReadFile(log_ + ".4"), "three\n");
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedAndItsSizeCounts) {
  WriteFile(log_, std::string(90, 'x'));
  // 30 minutes is inside the age limit of 1 hour, so only the size can cause a rotation here.
  SetModified(log_, 30min);
  auto rotator = NewFileRotator(log_, 100, 1h);

  ASSERT_EQ(rotator->Write(Line(1)), std::nullopt);  // 90 bytes are not over the limit
  EXPECT_EQ(ReadFile(log_), std::string(90, 'x') + Line(1));
  EXPECT_FALSE(Exists(log_ + ".1"));

  ASSERT_EQ(rotator->Write(Line(2)), std::nullopt);  // 150 bytes are
  EXPECT_EQ(ReadFile(log_ + ".1"), std::string(90, 'x') + Line(1));
  EXPECT_EQ(ReadFile(log_), Line(2));
}

TEST_F(FileRotatorTest, ExistingFileAgesFromItsModificationTime) {
  WriteFile(log_, "old\n");
  // Two hours is past the limit of one, so the first Write rotates the file before adding its
  // line.
  SetModified(log_, 2h);
  auto rotator = NewFileRotator(log_, kNoSizeLimit, 1h);

  ASSERT_EQ(rotator->Write("new\n"), std::nullopt);

  EXPECT_EQ(ReadFile(log_ + ".1"), "old\n");
  EXPECT_EQ(ReadFile(log_), "new\n");
}

TEST_F(FileRotatorTest, FileStartedHereAgesOnTheMonotonicClock) {
  auto rotator = NewFileRotator(log_, kNoSizeLimit, 1h);
  ASSERT_EQ(rotator->Write("first\n"), std::nullopt);
  // A modification time far back does not age a file this process started.
  SetModified(log_, 2h);
  ASSERT_EQ(rotator->Write("second\n"), std::nullopt);
  EXPECT_EQ(ReadFile(log_), "first\nsecond\n");

  auto young = NewFileRotator(dir_.Path("young.log"), kNoSizeLimit, 5ms);
  ASSERT_EQ(young->Write("first\n"), std::nullopt);
  // Twice the maximum age, so the second line is sure to find the file too old.
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(young->Write("second\n"), std::nullopt);
  EXPECT_EQ(ReadFile(dir_.Path("young.log.1")), "first\n");
  EXPECT_EQ(ReadFile(dir_.Path("young.log")), "second\n");
}

TEST_F(FileRotatorTest, ZeroMaxAgeKeepsAtMostOneLinePerFile) {
  auto rotator = NewFileRotator(log_, kNoSizeLimit, 0s);
  WriteLines(*rotator, 1, 3);

  // Every line sits alone in a file, newest first; a file started and rotated before its first line may
  // leave an empty one behind.
  std::vector<std::string> lines;
  // Three lines may be spread over four files, because one of them can be the empty one.
  for (const std::string& path : {log_, log_ + ".1", log_ + ".2", log_ + ".3"}) {
    std::string content = ReadFile(path);
    if (content.empty()) continue;
    lines.push_back(content);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{Line(3), Line(2), Line(1)}));
}

TEST_F(FileRotatorTest, UnopenablePathFailsEveryLine) {
  WriteFile(dir_.Path("plain"), "");
  struct Case {
    std::string path;
    std::string error;
  };
  // The parent is a regular file, so the lookup itself fails with ENOTDIR. The empty path gets
  // past that step and fails on opening instead.
  const std::string under_file = dir_.Path("plain/exporter.log");
  for (const Case& c : {Case{under_file, "stat " + under_file + ": " + SystemReason(ENOTDIR)},
                        Case{"", "open : " + SystemReason(ENOENT)}}) {
    auto rotator = NewFileRotator(c.path, kNoSizeLimit, kNoAgeLimit);
    // The second attempt shows that a failure is not remembered as success: the next line tries
    // again and reports the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      MaybeError err = rotator->Write("line\n");
      ASSERT_TRUE(err.has_value()) << c.path;
      EXPECT_EQ(err->message(), c.error);
    }
  }
}

TEST_F(FileRotatorTest, FileRemovedFromOutsideFailsOneRotationThenStartsAfresh) {
  auto rotator = NewFileRotator(log_, 100, kNoAgeLimit);
  ASSERT_EQ(rotator->Write(Line(1)), std::nullopt);
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  // Size is counted from what was written, not looked up again: 60 bytes are under 100, so no
  // rotation is tried yet. This line brings the count to 120.
  ASSERT_EQ(rotator->Write(Line(2)), std::nullopt);  // still goes to the removed file

  // Now 120 > 100 asks for a rotation, and renaming the missing file fails. This line is lost, and
  // the rotator gives up its old descriptor.
  MaybeError err = rotator->Write(Line(3));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "rename " + log_ + " " + log_ + ".1: " + SystemReason(ENOENT));

  // The descriptor closed by the failed rotation is free for anyone to reuse: it must not be written again.
  const std::string bystander = dir_.Path("bystander");
  testing::WriteFile(bystander, "");
  // open returns the lowest free descriptor, so this file is likely to get the number the rotator
  // has just closed. A stale write would then show up in it.
  int other = ::open(bystander.c_str(), O_WRONLY);
  ASSERT_GE(other, 0);

  ASSERT_EQ(rotator->Write(Line(4)), std::nullopt);
  ::close(other);
  EXPECT_EQ(ReadFile(bystander), "");
  EXPECT_EQ(ReadFile(log_), Line(4));
  EXPECT_FALSE(Exists(log_ + ".1"));
}

TEST_F(FileRotatorTest, FailedShiftStopsTheRotationUntilTheObstacleIsGone) {
  WriteFile(log_, "current\n");
  WriteFile(log_ + ".3", "three\n");
  // A directory that is not empty cannot be removed, so it blocks the slot that .3 has to move
  // into.
  std::filesystem::create_directories(dir_.Path("exporter.log.4/busy"));
  auto rotator = NewFileRotator(log_, 0, kNoAgeLimit);

  // The limit of 0 makes both attempts rotate. Each fails before the current file is touched, so
  // the line is refused and no log content is lost.
  for (int attempt = 0; attempt < 2; ++attempt) {
    MaybeError err = rotator->Write("dropped\n");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "remove " + log_ + ".4: " + SystemReason(ENOTEMPTY));
  }
  EXPECT_EQ(ReadFile(log_), "current\n");
  EXPECT_EQ(ReadFile(log_ + ".3"), "three\n");

  // With the slot free, the same rotator completes the shift on its next line; it needs no reset.
  std::filesystem::remove_all(dir_.Path("exporter.log.4"));
  ASSERT_EQ(rotator->Write("kept\n"), std::nullopt);
  EXPECT_EQ(ReadFile(log_), "kept\n");
  EXPECT_EQ(ReadFile(log_ + ".1"), "current\n");
  EXPECT_EQ(ReadFile(log_ + ".4"), "three\n");
}

TEST_F(FileRotatorTest, CloseReleasesTheFileAndTheNextLineAppendsToIt) {
  auto rotator = NewFileRotator(log_, kNoSizeLimit, kNoAgeLimit);
  // Close succeeds when no file is open, both before the first line and when called twice in a
  // row.
  EXPECT_EQ(rotator->Close(), std::nullopt);  // nothing held yet
  ASSERT_EQ(rotator->Write("before\n"), std::nullopt);
  EXPECT_EQ(rotator->Close(), std::nullopt);
  EXPECT_EQ(rotator->Close(), std::nullopt);
  // Opens the file again and appends, so "before" survives.
  ASSERT_EQ(rotator->Write("after\n"), std::nullopt);
  EXPECT_EQ(ReadFile(log_), "before\nafter\n");
}

}  // namespace
}  // namespace corvane::logger
