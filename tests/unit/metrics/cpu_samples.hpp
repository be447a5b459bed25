/*
 * Reduces a scrape of one URI to its CPU usage samples, as plain values that tests compare with ==
 * and gtest prints through operator<<.
 */
#pragma once
// Runs one scrape and keeps what it emitted.

#include <ostream>
#include <string>
#include <vector>

#include "metrics/scrape/pipeline.hpp"

namespace corvane::testing {

struct CpuSample {
  std::string host;
  std::string vm;
  double value = 0;

  friend bool operator==(const CpuSample&, const CpuSample&) = default;
  friend std::ostream& operator<<(std::ostream& out, const CpuSample& s) {
    return out << "{host=" << s.host << " vm=" << s.vm << " value=" << s.value << "}";
  }
};

// Keeps the order in which the scrape lists its samples, so comparisons are order-sensitive.
inline std::vector<CpuSample> ScrapeSamples(metrics::LibvirtApi& api, const std::string& uri) {
  std::vector<CpuSample> samples;
  for (const auto& sample : metrics::RunScrape(api, {uri}).cpu)
    samples.push_back({sample.host, sample.vm, sample.value});
  return samples;
}

}  // namespace corvane::testing
