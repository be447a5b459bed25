// The log file made unwritable while corvane runs: its directory removed, or its disk full. Each line
// that cannot be written is reported on standard error, scrapes go on, and logging resumes once the
// file can be written again.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "faults.hpp"
#include "support/corvane.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kWriteFailed = "Failed to write to log, ";
constexpr const char* kScrapeLine = "Connecting to libvirt URI: test:///default";

// Scrapes until standard error reports a failed log write, at most `limit` times; every answer must be
// a whole exposition. True when the report came.
bool ScrapeUntilWriteFails(int port, Process& process, int limit) {
  for (int i = 0; i < limit; ++i) {
    const auto answer = Fetch(port, "GET", "/metrics");
    EXPECT_TRUE(answer && answer->status == 200 && ExpositionFault(answer->body).empty());
    if (process.Stderr().find(kWriteFailed) != std::string::npos) return true;
  }
  return false;
}

// Lines go on into the open file after its directory is removed, until the size limit makes the rotator
// reopen the path: from then on every line fails, until the directory is back.
TEST(LogFaults, DirectoryRemovedWhileRunningThenRecreated) {
  Corvane corvane({.log_block = "  max_size: 2KB\n"});
  const std::filesystem::path dir = corvane.dir().path();
  ASSERT_TRUE(corvane.Get("/metrics"));
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(ScrapeUntilWriteFails(corvane.port(), corvane.process(), 200));
  const auto path = corvane.LogPath();
  EXPECT_THAT(corvane.process().Stderr(),
              HasSubstr(kWriteFailed + ("rename " + path + " " + path + ".1: No such file or directory\n")));
  ASSERT_TRUE(corvane.Get("/metrics"));
  EXPECT_TRUE(corvane.process().WaitForStderr(kWriteFailed + ("open " + path + ": No such file or directory\n"), 5s))
      << "the next line tries the path again";

  std::filesystem::create_directories(dir);
  const auto answer = corvane.Get("/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(Eventually([&] { return corvane.Log().find(kScrapeLine) != std::string::npos; }))
      << "logging resumes in the recreated directory";
  EXPECT_EQ(corvane.process().Wait(0ms), std::nullopt);
}

// Detaches a mount point when the test ends, whatever still uses it.
class Unmount {
 public:
  explicit Unmount(std::filesystem::path path) : path_(std::move(path)) {}
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;
  ~Unmount() { ::umount2(path_.c_str(), MNT_DETACH); }

 private:
  std::filesystem::path path_;
};

// Writes into `path` until the file system is full.
void FillUp(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  for (std::size_t i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
  }
  ::close(fd);
}

TEST(LogFaults, DiskFullWhileRunningThenSpaceFreed) {
  TempDir dir;
  const auto disk = dir.path() / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "), which the full disk needs";
  }
  const Unmount unmount(disk);
  const auto log_path = (disk / "exporter.log").string();
  const auto config =
      dir.Write("corvane.yaml", "address: 127.0.0.1\nport: 0\nlog:\n  level: debug\n  log_path: " + log_path + "\n");
  Process corvane(Binary(), {{"--config", config.string(), "--libvirt.uri=test:///default"}, {}, dir.path().string()});
  const auto listening = WaitForListeningPort(corvane, 20s);
  ASSERT_TRUE(listening) << corvane.Stderr();
  const int port = *listening;

  FillUp(disk / "filler");
  ASSERT_TRUE(ScrapeUntilWriteFails(port, corvane, 50));
  EXPECT_THAT(corvane.Stderr(), HasSubstr("write " + log_path + ": No space left on device\n"));

  std::filesystem::remove(disk / "filler");
  const auto written = ReadFile(log_path).size();
  ASSERT_TRUE(Fetch(port, "GET", "/metrics"));
  EXPECT_TRUE(Eventually([&] { return ReadFile(log_path).find(kScrapeLine, written) != std::string::npos; }))
      << "logging resumes once there is room";
  EXPECT_EQ(corvane.Wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace corvane::testing
