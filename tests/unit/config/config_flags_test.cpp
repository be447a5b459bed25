/*
 * Checks the two command-line flags that the config code adds to the process-wide
 * flags::CommandLine(), first as declared and then as read back through their accessors. Init()
 * runs in SetUpTestSuite, before either test looks a flag up. Parsed values stay in that shared
 * command line, so a parse in one test can be seen by the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "lib/flags/flags.hpp"

namespace corvane::config {
namespace {

class ConfigFlags : public ::testing::Test {
 protected:
  // Module initialisation happens once per process, as in the service.
  static void SetUpTestSuite() { Init(); }
};

// The declared flag called `name`; fails the test when there is none.
const flags::FlagClause* Declared(const std::string& name) {
  for (const auto& flag : flags::CommandLine().flags()) {
    if (flag.name() == name) return &flag;
  }
  // ADD_FAILURE records the failure without stopping the test, so callers assert on the null
  // before they dereference it.
  ADD_FAILURE() << "no flag " << name << " is declared";
  return nullptr;
}

TEST_F(ConfigFlags, DeclaresItsFlags) {
  const auto* found = Declared("scrape_uri");
  ASSERT_NE(found, nullptr);
  const auto& scrape_uri = *found;
  EXPECT_EQ(scrape_uri.name(), "scrape_uri");
  EXPECT_EQ(scrape_uri.short_letter(), 's');
  EXPECT_EQ(scrape_uri.help(), "Scrape URI");
  EXPECT_EQ(scrape_uri.kind(), flags::Kind::kText);
  EXPECT_FALSE(scrape_uri.default_text().has_value());
  EXPECT_FALSE(scrape_uri.hidden());

  found = Declared("insecure");
  ASSERT_NE(found, nullptr);
  const auto& insecure = *found;
  EXPECT_EQ(insecure.name(), "insecure");
  EXPECT_EQ(insecure.short_letter(), '\0');
  EXPECT_EQ(insecure.help(), "Ignore server certificate if using https, Default: false.");
  EXPECT_EQ(insecure.kind(), flags::Kind::kTruth);
  EXPECT_FALSE(insecure.hidden());
}

// This is the one test that parses, so its first two checks hold whichever test runs first.
TEST_F(ConfigFlags, ValuesAreEmptyUntilTheParseStepFillsThem) {
  EXPECT_EQ(ScrapeUriFlag(), "");
  EXPECT_FALSE(InsecureFlag());
  const auto outcome = flags::CommandLine().Parse("corvane", {"-s", "http://127.0.0.1:9/metrics", "--insecure"}, 80);
  EXPECT_EQ(outcome, flags::ParseOutcome{});
  EXPECT_EQ(ScrapeUriFlag(), "http://127.0.0.1:9/metrics");
  EXPECT_TRUE(InsecureFlag());
}

}  // namespace
}  // namespace corvane::config
