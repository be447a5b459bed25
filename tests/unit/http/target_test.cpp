// The request target taken apart: percent-decoded path, raw query, the absolute form's path.

#include "lib/http/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::http {
namespace {

TEST(DecodeTarget, DecodesThePathKeepsTheQueryRawAndRefusesBadEscapes) {
  struct Case {
    std::string target;
    std::optional<Target> want;
  };
  const std::vector<Case> cases = {
      {"/metrics", Target{"/metrics", ""}},
      {"/", Target{"/", ""}},
      {"/metrics?a=1&b=%20", Target{"/metrics", "a=1&b=%20"}},  // the query stays as sent
      {"/a?b?c", Target{"/a", "b?c"}},                          // only the first "?" separates
      {"/m%65trics", Target{"/metrics", ""}},
      {"/%2Fa%2fb", Target{"//a/b", ""}},  // escapes of either case
      {"/%00", Target{std::string("/\0", 2), ""}},
      {"/a%3Fb?q", Target{"/a?b", "q"}},                        // an escaped "?" is part of the path
      {"http://host:9177/metrics?x", Target{"/metrics", "x"}},  // absolute form
      {"https://host", Target{"/", ""}},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%4g", std::nullopt},
      {"/%zz/x", std::nullopt},
      {"/ok?%zz", Target{"/ok", "%zz"}},  // the query is not decoded here
  };
  for (const auto& c : cases) {
    const auto got = DecodeTarget(c.target);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.target;
    EXPECT_EQ(got->raw_query, c.want->raw_query) << c.target;
  }
}

}  // namespace
}  // namespace corvane::http
