// The parts a scrape may select are those configured, whichever module registers them: the 400 answer to
// an unknown name lists them, in the order of the configuration's lists.

#include <gtest/gtest.h>

#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

TEST(PartSelection, EveryConfiguredSourceIsAPart) {
  const struct {
    const char* config;
    const char* configured;
  } cases[] = {
      {"", "none"},
      {"self_metrics: true\nlibvirt:\n  stats: [block, cpu]\n  info: [domain]\n  events: true\n  guest: [os]\n"
       "  storage_pools: true\n  jobs: true\n",
       "cpu, block, info, storage_pools, jobs, events, guest, self"},
      {"libvirt:\n  info: []\n  guest: []\n  stats: []\n", "none"},
  };
  for (const auto& c : cases) {
    const Corvane corvane({.extra_config = c.config});
    const auto answer = corvane.Get("/metrics?collect[]=disk");
    ASSERT_TRUE(answer) << c.config;
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body,
              std::string(R"(collect[]: "disk" is not a known name; configured here: )") + c.configured + "\n");
  }
}

}  // namespace
}  // namespace corvane::testing
