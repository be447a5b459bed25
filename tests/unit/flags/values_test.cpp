/*
 * Checks how flag texts become 64-bit integers or truth values, and the exact error message for
 * each refusal. Well-formed numbers that do not fit get a different message from malformed text.
 */
#include "lib/flags/values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/text.hpp"

namespace corvane::flags {
namespace {

struct IntegerCase {
  std::string text;
  std::int64_t want;
};

TEST(ParseInteger, ReadsDecimalNumbersTruncatedTowardZero) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so parsing through one would fail
  // here. The fraction goes only after the exponent is applied: 12345e-2 is 123.45, giving 123,
  // and 922337203685477580.7e1 is exactly INT64_MAX.
  const IntegerCase cases[] = {
      {"100", 100},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"+7", 7},
      {"-0", 0},
      {".5", 0},
      {"5.", 5},
      {"0.99999999999999999999", 0},
      {"12345e-2", 123},
      {"1e-400", 0},
      {"0e999999999999999999999", 0},
      {"000000000000000000000000000042", 42},
      {"9007199254740993", 9007199254740993},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807.9", INT64_MAX},
      {"922337203685477580.7e1", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto got = ParseInteger(c.text);
    // A failed ASSERT leaves the whole test, so a result without a value is never dereferenced
    // below.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseInteger, RejectsWhatIsNotADecimalNumber) {
  for (const std::string text : {"", "abc", "1x", " 1", "1 ", "+", "-", ".", "e3", "1e", "1e+", "0x10", "1_000", "inf",
                                 "-Inf", "NaN", "1..2", "--1", "1,5"}) {
    auto got = ParseInteger(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), "invalid integer " + Quote(text));
  }
}

TEST(ParseInteger, RejectsValuesOutsideInt64) {
  // The first two lie one past each end of the range. The last one's exponent itself overflows 64
  // bits, yet the text still counts as a number.
  for (const std::string text : {"9223372036854775808", "-9223372036854775809", "1e19", "1e400",
                                 "99999999999999999999999", "-1e99999999999999999999"}) {
    auto got = ParseInteger(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), "integer " + Quote(text) + " is out of range");
  }
}

TEST(ParseTruth, ReadsTrueAndFalseOnly) {
  EXPECT_TRUE(*ParseTruth("true"));
  EXPECT_FALSE(*ParseTruth("false"));
  auto bad = ParseTruth("yes");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(invalid truth value "yes")");
}

}  // namespace
}  // namespace corvane::flags
