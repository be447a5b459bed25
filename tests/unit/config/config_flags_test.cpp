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

TEST_F(ConfigFlags, DeclaresItsFlagsAfterTheBuiltInOnes) {
  const auto& declared = flags::CommandLine().flags();
  ASSERT_GE(declared.size(), 8u);
  const auto& scrape_uri = declared[6];
  EXPECT_EQ(scrape_uri.name(), "scrape_uri");
  EXPECT_EQ(scrape_uri.short_letter(), 's');
  EXPECT_EQ(scrape_uri.help(), "Scrape URI");
  EXPECT_EQ(scrape_uri.kind(), flags::Kind::Text);
  EXPECT_FALSE(scrape_uri.default_text().has_value());
  EXPECT_FALSE(scrape_uri.hidden());

  const auto& insecure = declared[7];
  EXPECT_EQ(insecure.name(), "insecure");
  EXPECT_EQ(insecure.short_letter(), '\0');
  EXPECT_EQ(insecure.help(), "Ignore server certificate if using https, Default: false.");
  EXPECT_EQ(insecure.kind(), flags::Kind::Truth);
  EXPECT_FALSE(insecure.hidden());
}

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
