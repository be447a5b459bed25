// An opt-in setting given as an empty list, or switched off, asks for nothing, and so costs nothing: the
// process starts no thread for it, against the same binary without the setting.

#include <gtest/gtest.h>

#include "support/corvane.hpp"
#include "support/footprint.hpp"

namespace corvane::testing {
namespace {

std::size_t SettledThreads(const std::string& extra_config) {
  Corvane corvane({.extra_config = extra_config});
  return SettledFootprint(corvane.process().pid()).threads;
}

TEST(OptInSettings, AnEmptyInfoListStartsNoThread) {
  const std::size_t without = SettledThreads("");
  EXPECT_EQ(SettledThreads("libvirt:\n  info: []\n"), without);
  EXPECT_GT(SettledThreads("libvirt:\n  info: [domain]\n"), without) << "the event watcher's threads";
}

TEST(OptInSettings, EventsOffStartNoThread) {
  const std::size_t without = SettledThreads("");
  EXPECT_EQ(SettledThreads("libvirt:\n  events: false\n"), without);
  EXPECT_GT(SettledThreads("libvirt:\n  events: true\n"), without) << "the event watcher's threads";
}

TEST(OptInSettings, AnEmptyGuestListStartsNoThread) {
  const std::size_t without = SettledThreads("");
  EXPECT_EQ(SettledThreads("libvirt:\n  guest: []\n  guest_interval: 5s\n"), without);
  EXPECT_GT(SettledThreads("libvirt:\n  guest: [os]\n"), without) << "the event watcher's and the reader's threads";
}

}  // namespace
}  // namespace corvane::testing
