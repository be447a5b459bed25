// The arithmetic of the connection bound and the /proc texts it reads.

#include "lib/http/connection_bound.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::http {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// What the cases keep free of connections.
constexpr Reserve kReserve{.descriptors = 64, .tasks = 32, .address_space = 64 * kMiB};
// The stack of each connection's thread, unless a case says otherwise.
constexpr std::size_t kStackBytes = 512 * 1024;

struct BoundCase {
  const char* name;
  ProcessLimits limits;
  std::size_t connections;
  const char* description;
  // Last, so that a case can leave it out. A connection costs its stack and 64 KiB more: 512 + 64
  // = 576 KiB, or 1024 + 64 = 1088 KiB with the larger stack.
  std::size_t stack_bytes = kStackBytes;
};

// Each resource is worked out on its own and the smallest result sets the bound. Open files give
// the limit less those in use less the reserve, 1024 - 10 - 64 = 950; tasks_left already excludes
// running tasks, so 500 - 32 = 468. One twenty-fifth of the smallest figure, rounded down, is the
// margin: 468 / 25 gives 18 and leaves 450.
TEST(ConnectionBound, TheTightestLimitLessWhatScrapesNeedBesidesAndTheClosingMargin) {
  // Address space keeps back a quarter of the room or the reserve, whichever is larger. Of 300
  // MiB, 75 stay free and 225 MiB / 576 KiB gives 400; of 80 MiB a quarter is only 20, so the 64
  // MiB reserve applies and the other 16 MiB give 28. A bound under a limit is at least 1, which
  // leaves 0 to mean that nothing is limited.
  const BoundCase cases[] = {
      {"open files alone",
       {.open_files = 1024, .open_files_used = 10},
       912,
       "open files allow 950, tasks unlimited, address space unlimited, less 38 for closed connections still ending"},
      {"tasks tighter",
       {.open_files = 1024, .open_files_used = 10, .tasks_left = 500},
       450,
       "open files allow 950, tasks 468, address space unlimited, less 18 for closed connections still ending"},
      // 400 MiB less 100 in use: 300 MiB of room, a quarter kept back, 576 KiB a connection.
      {"address space tighter",
       {.open_files = 20000, .open_files_used = 10, .address_space = 400 * kMiB, .address_space_used = 100 * kMiB},
       384,
       "open files allow 19926, tasks unlimited, address space 400, less 16 for closed connections still ending"},
      // The same room at 1088 KiB a connection.
      {"address space with larger stacks",
       {.open_files = 20000, .open_files_used = 10, .address_space = 400 * kMiB, .address_space_used = 100 * kMiB},
       203,
       "open files allow 19926, tasks unlimited, address space 211, less 8 for closed connections still ending",
       1024 * 1024},
      // Of 80 MiB of room 64 MiB stay free.
      {"little address space",
       {.open_files = 20000, .address_space = 180 * kMiB, .address_space_used = 100 * kMiB},
       20,
       "open files allow 19936, tasks unlimited, address space 28, less 8 for closed connections still ending"},
      {"a margin at its cap",
       {.open_files = 20000, .open_files_used = 10},
       19862,
       "open files allow 19926, tasks unlimited, address space unlimited, less 64 for closed connections still ending"},
      {"limits below what is kept back still admit one",
       {.open_files = 50, .open_files_used = 10, .tasks_left = 8},
       1,
       "open files allow 0, tasks 0, address space unlimited, less 8 for closed connections still ending"},
      {"nothing limited", {}, 0, "open files allow unlimited, tasks unlimited, address space unlimited"},
  };
  for (const auto& tested : cases) {
    const auto bound = DeriveConnectionBound(tested.limits, kReserve, tested.stack_bytes);
    EXPECT_EQ(bound.connections, tested.connections) << tested.name;
    EXPECT_EQ(bound.description, tested.description) << tested.name;
  }
}

// One connection in 25, rounded down: 224 / 25 is 8.96 and gives 8. At 100 the share would be 4
// and the minimum raises it; at 1600 the share itself reaches 64.
TEST(ConnectionBound, TheClosingMarginIsAFewPercentAtLeast8AndAtMost64) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 8},     {100, 8},   {224, 8},    {250, 10},
                                                       {1000, 40}, {1600, 64}, {100000, 64}};
  for (const auto& [connections, margin] : cases) EXPECT_EQ(ClosingMargin(connections), margin) << connections;
}

TEST(ConnectionBound, TheBoundAndItsClosingMarginFitWithinWhatTheLimitsAllow) {
  // The count is what remains after the 10 in use. It starts at 73 because 73 - 64 = 9 just holds
  // one connection and the smallest margin of 8; below that, the minimum of one connection would
  // break the first check.
  for (std::uint64_t files = 64 + 9; files < 20000; files += 7) {
    const auto bound = DeriveConnectionBound({.open_files = files + 10, .open_files_used = 10}, kReserve, kStackBytes);
    EXPECT_LE(bound.connections + ClosingMargin(bound.connections), files - 64) << files;
    // The margin was taken from the larger figure, so taking it again from the bound can give
    // less: 950 allowed make 912, whose own margin is 36, and 948 is two short.
    EXPECT_GE(bound.connections + ClosingMargin(bound.connections), files - 64 - 4) << files << ": room unused";
  }
}

TEST(ConnectionBound, WhatCouldNotBeReadIsSaidAfterTheFigures) {
  // The figures of the open files case, so 912 again: a note in unread is added in parentheses and
  // leaves the bound alone.
  const auto bound = DeriveConnectionBound({.open_files = 1024,
                                            .open_files_used = 10,
                                            .unread = {"no task count in /proc/loadavg: threads-max taken whole"}},
                                           kReserve, kStackBytes);
  EXPECT_EQ(bound.connections, 912u);
  EXPECT_EQ(bound.description,
            "open files allow 950, tasks unlimited, address space unlimited, less 38 for closed connections still "
            "ending (no task count in /proc/loadavg: threads-max taken whole)");
}

TEST(ProcText, TheTaskCountOfLoadavgAndTheVmSizeOfStatusOrNothing) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> loadavg = {
      {"0.50 0.40 0.30 2/517 12345\n", 517},
      {"0.00 0.00 0.00 1/1 1", 1},
      {"", std::nullopt},
      {"0.50 0.40 0.30", std::nullopt},            // cut short
      {"0.50 0.40 0.30 517 12345", std::nullopt},  // no slash
      {"0.50 0.40 0.30 2/ 12345", std::nullopt},
      {"0.50 0.40 0.30 2/x17 12345", std::nullopt},
      {"0.50 0.40 0.30 2/-5 12345", std::nullopt},
      {"0.50 0.40 0.30 2/99999999999999999999999 1", std::nullopt},  // past 64 bits
  };
  for (const auto& [text, want] : loadavg) EXPECT_EQ(ParseLoadavgTasks(text), want) << text;

  // Zero is a value here, distinct from nothing. The result is in bytes, so a number that fits 64
  // bits can still overflow when multiplied by 1024.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> status = {
      {"Name:\tcorvane\nVmPeak:\t  20000 kB\nVmSize:\t   12345 kB\nVmLck:\t 0 kB\n", 12345u * 1024},
      {"VmSize: 0 kB", 0},
      {"Name:\tkthreadd\nState:\tS\n", std::nullopt},  // kernel threads have no VmSize
      {"VmSize:\t kB\n", std::nullopt},
      {"VmSize:\t 12x kB\n", std::nullopt},
      {"VmSize:\t 12345\n", std::nullopt},                 // no unit
      {"VmSize:\t 18014398509481984 kB\n", std::nullopt},  // 2^54 KiB: past 64 bits in bytes
      {"VmSize:\t 99999999999999999999999 kB\n", std::nullopt},
  };
  for (const auto& [text, want] : status) EXPECT_EQ(ParseVmSizeBytes(text), want) << text;
}

TEST(ConnectionBound, ThisProcessHasOneFromItsOwnLimits) {
  rlimit files{};
  rlimit address_space{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &address_space), 0);
  const auto limits = ReadProcessLimits();
  ASSERT_TRUE(limits.open_files);
  EXPECT_EQ(*limits.open_files, files.rlim_cur);
  EXPECT_GE(limits.open_files_used, 3u);  // the standard streams at least
  EXPECT_EQ(limits.address_space.has_value(), address_space.rlim_cur != RLIM_INFINITY);
  EXPECT_GT(limits.address_space_used, 0u);
  const auto bound = ConnectionBoundOfThisProcess(kReserve, kStackBytes);
  // Open files are limited, as asserted above, so this cannot be the 0 that stands for no limit at
  // all.
  EXPECT_GT(bound.connections, 0u) << bound.description;
}

}  // namespace
}  // namespace corvane::http
