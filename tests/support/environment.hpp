#pragma once
// Settings of the long forms of tests, read from the environment: CI runs the short form, bench/run the long.

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvane::testing {

// A positive number from the environment variable `name`, `fallback` when it is not set, none when it is
// not a positive number.
inline std::optional<double> PositiveFromEnvironment(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  double number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || !(number > 0)) return std::nullopt;
  return number;
}

}  // namespace corvane::testing
