/*
 * Serves a family with one constant sample: NewStatus declares the family and wraps it in a
 * Status, whose Collect sends the value 1.
 */
#include "metrics/status.hpp"

#include <utility>

namespace corvane::metrics {

Status::Status(std::shared_ptr<const baseMetrics> base) : base_(std::move(base)) {}

void Status::Collect(expo::SampleSink& sink) const { base_->collect(sink, {}, 1); }

std::shared_ptr<Status> NewStatus(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<Status>(
      std::make_shared<const baseMetrics>(std::move(name), std::move(help), std::move(labels)));
}

}  // namespace corvane::metrics
