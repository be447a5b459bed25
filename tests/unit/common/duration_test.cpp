/*
 * Checks parsing and formatting of durations against tables of texts and values, then feeds
 * formatted values back through the parser to show that the two agree.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Signs, fractions and several units in a row are covered, as are both spellings of the micro sign
// in UTF-8. The last two rows are the limits of the range: the negative one's magnitude is one
// more than the largest positive value, so it cannot be parsed as a positive number and then
// negated.
TEST(ParseDuration, AcceptsTheUnitGrammar) {
  struct Case {
    std::string text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"1s", 1s},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"1m30s", 90s},
      {"-1.5s", -1500ms},
      {".5s", 500ms},
      {"2.s", 2s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"10ns", 10ns},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"168h", 168h},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Ends the test before `value()` is read from a failed result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

// A unit runs up to the next digit or point, so "1s 2s" reports "s " with its blank. 3000000h is
// about 1.08e19 ns, past the limit of about 9.22e18.
TEST(ParseDuration, ErrorsQuoteTheText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"90", "time: missing unit in duration \"90\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s 2s", "time: unknown unit \"s \" in duration \"1s 2s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"-", "time: invalid duration \"-\""},
      {"1\n", "time: unknown unit \"\\n\" in duration \"1\\n\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

// Zero units after the largest one are kept, as in "2h0m0s", while trailing zeros of a fraction
// are dropped: 1100us becomes "1.1ms".
TEST(FormatDuration, WritesTheShortestForm) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {2h, "2h0m0s"},
      {168h, "168h0m0s"},
      {1us, "1\xC2\xB5s"},
      {1ns, "1ns"},
      {-1500ms, "-1.5s"},
      {1100us, "1.1ms"},
      {3661001001001ns, "1h1m1.001001001s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// Compares values, not texts, since several texts can mean one duration: 90min is read from "1.5h"
// too.
TEST(FormatDuration, ReadsBack) {
  for (Duration d : std::initializer_list<Duration>{1ns, 999ns, 1001us, 61s, 3601s, 25h, Duration::max(), -7ms}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(back.value(), d);
  }
}

}  // namespace
}  // namespace corvane
