#pragma once
// Durations are signed 64-bit nanosecond counts, written as decimal numbers with units
// ("300ms", "1.5h", "2h45m") in flags and in the configuration file.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

using Duration = std::chrono::nanoseconds;

// Parses "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with units ns, us, µs, μs, ms, s, m, h; a lone "0" needs no unit.
// Errors read `time: invalid duration "TEXT"`, `time: missing unit in duration "TEXT"` or
// `time: unknown unit "UNIT" in duration "TEXT"`.
Result<Duration> ParseDuration(std::string_view text);

// Writes the shortest form that reads back: "0s", "1.5s", "1m30s", "500ms", "2h0m0s", "-1µs".
std::string FormatDuration(Duration d);

}  // namespace corvane
