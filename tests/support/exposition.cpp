/*
 * Splits a text exposition into a map from series to value, which single lookups then search; a
 * series that occurs twice keeps its last value.
 */
#include "support/exposition.hpp"

#include <sstream>

namespace corvane::testing {

std::map<std::string, double> ParseSamples(const std::string& exposition) {
  std::map<std::string, double> samples;
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    // Label values may hold spaces, so the last one separates: `up{job="a b"} 1` gives the key
    // `up{job="a b"}` and 1.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

std::optional<double> SampleValue(const std::string& exposition, const std::string& series) {
  const auto samples = ParseSamples(exposition);
  const auto found = samples.find(series);
  if (found == samples.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane::testing
