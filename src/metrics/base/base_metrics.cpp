/*
 * Declares one metric family and sends its samples to a sink. The descriptor is built once in the
 * constructor and shared by the samples; both collect overloads check the number of values before
 * building one.
 */
#include "metrics/base/base_metrics.hpp"

#include <utility>

#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

std::shared_ptr<const expo::Desc> DeclareOrDie(std::string name, std::string help, std::vector<std::string> labels) {
  auto desc = expo::NewDesc(std::move(name), std::move(help), std::move(labels));
  // Fatalf does not return, so the value below is taken only from a successful result.
  if (!desc) logger::Fatalf("{}", desc.error().message());
  return std::move(desc).value();
}

}  // namespace

// labels is copied into labels_ before it is moved into the descriptor; this relies on labels_
// being declared before desc_.
baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels, expo::Kind kind)
    : labels_(labels), desc_(DeclareOrDie(std::move(name), std::move(help), std::move(labels))), kind_(kind) {}

void baseMetrics::collect(expo::SampleSink& sink, std::vector<std::string> label_values, double value) const {
  CheckCount(label_values.size());
  // With the count right, the one refusal left is a label value that is not valid UTF-8: outside input.
  auto sample = expo::NewConstSample(desc_, kind_, value, std::move(label_values));
  if (!sample) {
    logger::Errorf("Sample dropped: {}", sample.error());
    return;
  }
  sink.Send(std::move(sample).value());
}

void baseMetrics::collect(expo::SampleSink& sink, const expo::SharedLabelValues& label_values, double value) const {
  CheckCount(label_values.values().size());
  // Taken without a test for failure: the count was checked just above and the shared values were
  // checked beforehand.
  sink.Send(expo::NewConstSample(desc_, kind_, value, label_values).value());
}

void baseMetrics::CheckCount(std::size_t values) const {
  if (values != labels_.size()) {
    logger::Fatalf("metric {}: {} label values given for {} label names", desc_->name(), values, labels_.size());
  }
}

}  // namespace corvane::metrics
