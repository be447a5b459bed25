#pragma once
// The guest families: what each running domain's guest agent said when it was last asked, whether it
// answered, and when. Sent from memory: a scrape never waits for an agent.

#include <memory>
#include <vector>

#include "exporter/registry.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/guest/guest_store.hpp"

namespace corvane::metrics {

class GuestCollector final : public exporter::Metric {
 public:
  explicit GuestCollector(std::shared_ptr<const GuestStore> store);

  void Collect(expo::SampleSink& sink) const override;

 private:
  void Emit(expo::SampleSink& sink, const std::string& host, const GuestRecord& guest) const;

  std::shared_ptr<const GuestStore> store_;
  std::vector<baseMetrics> families_;  // by GuestFamily
};

}  // namespace corvane::metrics
