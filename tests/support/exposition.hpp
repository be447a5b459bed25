#pragma once
// The samples of a text exposition, read back the way a scraper reads them.

#include <map>
#include <optional>
#include <string>

namespace corvane::testing {

// Each sample line's series as written (`name` or `name{label="value",...}`) and its value; comment lines
// and blank lines are skipped.
std::map<std::string, double> ParseSamples(const std::string& exposition);

// The value of `series` in `exposition`; none when it is not there.
std::optional<double> SampleValue(const std::string& exposition, const std::string& series);

}  // namespace corvane::testing
