/*
 * Tests ParseByteSize, which reads a text such as "1.5 KiB" into a count of bytes or returns an
 * error naming the step that failed. One table holds accepted texts with their values, the other
 * refused texts with the exact message, and each is walked by a loop of its own.
 */
#include "logger/bytesize/bytesize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvane::logger {
namespace {

struct Parsed {
  std::string text;
  std::uint64_t bytes;
};

TEST(ParseByteSize, ReadsNumbersWithEveryUnit) {
  // Far below the smallest double, so the number becomes 0 and stays 0 whatever the unit; such
  // underflow is accepted.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // Units ignore case, and the "i" makes the difference between powers of 1000 and of 1024. Commas
  // are dropped wherever they stand, and a fraction of a byte is cut off: "1.9" gives 1, while
  // "1.5 KiB" gives 1.5 * 1024 = 1536.
  const Parsed cases[] = {
      {"10MB", 10'000'000},
      {"10 mb", 10'000'000},
      {"10Mb", 10'000'000},
      {"10MiB", 10'485'760},
      {"1.5 KiB", 1536},
      {"0.5kb", 500},
      {"1.9", 1},
      {"1,000", 1000},
      {"1,0,0,0 b", 1000},
      {".5k", 500},
      {"2.", 2},
      {"0", 0},
      {"007", 7},
      {tiny + "EB", 0},
      {"10 MB \t\n", 10'000'000},
      {"10\u00a0MB\u3000", 10'000'000},
      {"1b", 1},
      {"1B", 1},
      {"1k", 1000},
      {"1kb", 1000},
      {"1ki", 1024},
      {"1KIB", 1024},
      {"1m", 1'000'000},
      {"1mi", 1ULL << 20},
      {"1g", 1'000'000'000},
      {"1gb", 1'000'000'000},
      {"1gi", 1ULL << 30},
      {"1gib", 1ULL << 30},
      {"1t", 1'000'000'000'000},
      {"1tb", 1'000'000'000'000},
      {"1ti", 1ULL << 40},
      {"1tib", 1ULL << 40},
      {"1p", 1'000'000'000'000'000},
      {"1pb", 1'000'000'000'000'000},
      {"1pi", 1ULL << 50},
      {"1pib", 1ULL << 50},
      {"1e", 1'000'000'000'000'000'000},
      {"15eb", 15'000'000'000'000'000'000ULL},
      {"1ei", 1ULL << 60},
      {"15.5eib", 15 * (1ULL << 60) + (1ULL << 59)},
      // The largest double below 2^64.
      {"18446744073709549568", 18'446'744'073'709'549'568ULL},
  };
  for (const Parsed& c : cases) {
    Result<std::uint64_t> got = ParseByteSize(c.text);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(ParseByteSize, RefusesWithTheStepThatFailed) {
  // 10^400 is beyond the range of a double, which fails in the number step, before the "too large"
  // check.
  const std::string huge = "1" + std::string(400, '0');
  // The number is the leading run of digits, points and commas, so a minus sign or a leading blank
  // leaves it empty. "too large" starts at 2^64, which 16EiB hits exactly, and quotes the text as
  // given, commas included.
  const Refused cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 M B", "unhandled size name: m b"},
      {"1e5", "unhandled size name: e5"},
      {"-1", R"(parsing number "": invalid syntax)"},
      {" 10MB", R"(parsing number "": invalid syntax)"},
      {"", R"(parsing number "": invalid syntax)"},
      {"MB", R"(parsing number "": invalid syntax)"},
      {".", R"(parsing number ".": invalid syntax)"},
      {",", R"(parsing number "": invalid syntax)"},
      {"1.2.3kb", R"(parsing number "1.2.3": invalid syntax)"},
      // Digits of other scripts belong to the number, which then is no number.
      {"\u0663MB", "parsing number \"\u0663\": invalid syntax"},
      {"1\uff10", "parsing number \"1\uff10\": invalid syntax"},
      {huge + "b", "parsing number \"" + huge + "\": value out of range"},
      {"20EB", "too large: 20EB"},
      {"16EiB", "too large: 16EiB"},
      {"18,446,744,073,709,551,616", "too large: 18,446,744,073,709,551,616"},
  };
  for (const Refused& c : cases) {
    Result<std::uint64_t> got = ParseByteSize(c.text);
    // The value is read only when the assertion fails, which is when there is one.
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane::logger
