/*
 * Checks FileExists and ReadFile against real files in a temporary directory, and against
 * /dev/zero for input that never ends. Error messages are compared in full, including which step
 * failed.
 */
#include "utils/file.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace corvane::utils {
namespace {

using corvane::testing::TempDir;

TEST(FileExists, YesExactlyWhenTheStatusCanBeRead) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  std::filesystem::create_directory(dir.Path("sub"));
  // The link itself exists but its target does not, so a check that did not follow links would
  // answer yes.
  std::filesystem::create_symlink(dir.Path("nowhere"), dir.Path("dangling"));
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(dir.Path("sub")));
  EXPECT_FALSE(FileExists(dir.Path("missing")));
  EXPECT_FALSE(FileExists(dir.Path("dangling")));
  EXPECT_FALSE(FileExists(file + "/below-a-file"));
  EXPECT_FALSE(FileExists(""));
}

TEST(ReadFile, ReadsTheWholeContentOrSaysWhatFailed) {
  TempDir dir;
  std::string big(300 * 1024, 'y');  // more than one read
  // A zero byte at the end shows that the content is not cut as a C string would be.
  big.back() = '\0';
  const std::string file = dir.Write("big", big);
  auto content = ReadFile(file, big.size());
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, big);

  // The limit is inclusive: 307200 bytes pass with a limit of 307200 and fail with 307199.
  auto larger = ReadFile(file, big.size() - 1);
  ASSERT_FALSE(larger.ok());
  EXPECT_EQ(larger.error().message(), fmt::format("read {}: larger than {} bytes", file, big.size() - 1));

  auto endless = ReadFile("/dev/zero", 10);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "read /dev/zero: larger than 10 bytes");

  auto missing = ReadFile(dir.Path("missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("missing") + ": No such file or directory");

  // A directory can be opened, so the failure comes from the read.
  auto directory = ReadFile(dir.Path(""), 10);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir.Path("") + ": Is a directory");
}

}  // namespace
}  // namespace corvane::utils
