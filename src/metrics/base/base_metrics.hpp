#pragma once
// The building block of every metric source: one family and the emission of its samples.

#include <memory>
#include <string>
#include <vector>

#include "lib/expo/model.hpp"

namespace corvane::metrics {

// One metric family: the label names it was declared with, its descriptor (name, help text, those
// label names, no constant labels) and its kind. Built once, immutable, shared by all scrapes.
class baseMetrics {
 public:
  // Declares the family, of kind gauge unless `kind` says otherwise. A declaration the metric model
  // refuses is a programming error: the process ends with the model's message.
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels,
              expo::Kind kind = expo::Kind::kGauge);

  // Sends one sample of the family's kind with `label_values` in the order of the label names. A count of values that
  // differs from the count of names ends the process (programming error). A value that is not valid
  // UTF-8 cannot be exposed: that sample is dropped and logged at error level, the scrape goes on.
  void collect(expo::SampleSink& sink, std::vector<std::string> label_values, double value) const;
  // The same with values checked once and shared, for a source that sends the same values at every scrape.
  void collect(expo::SampleSink& sink, const expo::SharedLabelValues& label_values, double value) const;

 private:
  // Ends the process when `values` differs from the count of label names (programming error).
  void CheckCount(std::size_t values) const;

  std::vector<std::string> labels_;
  std::shared_ptr<const expo::Desc> desc_;
  expo::Kind kind_;
};

}  // namespace corvane::metrics
