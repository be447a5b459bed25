// The connection reserve counts every kind of thread the process may start, as the modules that start
// them declare it, so that a new kind cannot be forgotten in a figure typed by hand.

#include "server/connection_reserve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/init.hpp"

namespace corvane::server {
namespace {

using ::testing::UnorderedElementsAre;

std::vector<std::string> Names(const std::vector<ThreadKind>& kinds) {
  std::vector<std::string> names;
  for (const ThreadKind& kind : kinds) names.emplace_back(kind.name);
  return names;
}

// Jobs, descriptions, guest data and the reloader on: every kind is named, and each one's threads and stacks
// count.
TEST(ConnectionReserve, NamesEveryThreadKindAndCountsTheirTasksAndStacks) {
  const auto threads = ThreadsBesidesConnections(metrics::ThreadKinds(), /*rate_limited=*/true, /*web_config=*/true);
  EXPECT_THAT(Names(threads), UnorderedElementsAre("scrape workers", "job queries", "event watcher", "guest agent asks",
                                                   "guest agent schedule", "serving", "signal watcher",
                                                   "rate limiter refill", "web configuration reloader"));

  const auto without = DeriveConnectionReserve({});
  const auto with = DeriveConnectionReserve(threads);
  // 4 scrape workers, 8 job queries and 3 guest agent asks on small stacks; 2 watcher threads, the guest
  // agents' scheduler, the serving thread, the signal watcher, the refill thread and the reloader on default
  // ones.
  EXPECT_EQ(with.tasks - without.tasks, 4U + 8 + 3 + 2 + 1 + 1 + 1 + 1 + 1);
  EXPECT_EQ(with.address_space - without.address_space,
            (4U + 8 + 3) * kLibvirtCallStackBytes + (2U + 1 + 1 + 1 + 1 + 1) * kDefaultThreadStackBytes);
  EXPECT_EQ(with.descriptors, without.descriptors);
}

// Without a rate limit or a web configuration file, their threads are not counted.
TEST(ConnectionReserve, LeavesOutTheThreadsOfWhatIsOff) {
  EXPECT_THAT(Names(ThreadsBesidesConnections({}, false, false)), UnorderedElementsAre("serving", "signal watcher"));
}

}  // namespace
}  // namespace corvane::server
