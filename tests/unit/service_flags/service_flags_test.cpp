// The service's flags as its modules declare them, on a parser of the test's own, in start-up order.

#include <gtest/gtest.h>

#include <string>

#include "common/duration.hpp"
#include "config/config.hpp"
#include "exporter/init.hpp"
#include "lib/flags/flags.hpp"
#include "lib/flags/help.hpp"
#include "metrics/init.hpp"
#include "server/ratelimit_middleware.hpp"
#include "support/service_usage.hpp"

namespace corvane {
namespace {

// Both tests declare through this one function, so the usage text and the parsed values come from
// the same set of flags.
void DeclareServiceFlags(flags::Parser& parser) {
  config::DeclareFlags(parser);
  exporter::DeclareFlags(parser);
  metrics::DeclareFlags(parser);
  server::DeclareRateLimitFlags(parser);
}

// The width of 80 is passed explicitly, so the expected text does not depend on the terminal that
// runs the test.
TEST(ServiceFlags, UsageAtEightyColumns) {
  flags::Parser parser;
  DeclareServiceFlags(parser);
  EXPECT_EQ(flags::Usage("corvane", parser.flags(), 80), testing::kServiceUsageAt80);
}

// The accessors take no parser, so both parsers fill the same values. The defaults must therefore
// be checked before the second parse replaces them.
TEST(ServiceFlags, TheParseFillsEachModulesValues) {
  flags::Parser parser;
  DeclareServiceFlags(parser);
  EXPECT_EQ(parser.Parse("corvane", {}, 80), flags::ParseOutcome{});
  EXPECT_EQ(exporter::ConfigPathFlag(), exporter::kDefaultConfigPath);
  EXPECT_EQ(FormatDuration(server::RateLimitFlagValues().interval), "1s");
  EXPECT_EQ(server::RateLimitFlagValues().size, 100);

  flags::Parser given;
  DeclareServiceFlags(given);
  // Mixes the accepted forms: a short flag with its value in the next argument, a long flag with
  // its value after an equals sign, and switches that take no value.
  const auto outcome = given.Parse("corvane",
                                   {"-s", "http://127.0.0.1:9/metrics", "--insecure", "-c", "/tmp/corvane.yaml",
                                    "--rate_limit_interval=250ms", "--rate_limit_size=7", "--use_ratelimit"},
                                   80);
  EXPECT_EQ(outcome, flags::ParseOutcome{});
  EXPECT_EQ(config::ScrapeUriFlag(), "http://127.0.0.1:9/metrics");
  EXPECT_TRUE(config::InsecureFlag());
  EXPECT_EQ(exporter::ConfigPathFlag(), "/tmp/corvane.yaml");
  EXPECT_EQ(FormatDuration(server::RateLimitFlagValues().interval), "250ms");
  EXPECT_EQ(server::RateLimitFlagValues().size, 7);
  EXPECT_TRUE(server::RateLimitFlagValues().enabled);
}

}  // namespace
}  // namespace corvane
