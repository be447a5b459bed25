#pragma once
// The info families: one sample of value 1 per domain, disk, interface, Nova instance and custom metadata
// that the domain descriptions name, from what the description cache knows at the time of the scrape.

#include <functional>
#include <memory>
#include <optional>

#include "exporter/registry.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/descriptions/description.hpp"
#include "metrics/descriptions/description_cache.hpp"

namespace corvane::metrics {

class InfoCollector final : public exporter::Metric {
 public:
  // Gives what is known of the domains now; it must not wait for libvirt.
  using KnownSource = std::function<KnownDescriptions()>;

  InfoCollector(KnownSource known, const InfoRequest& request);

  // Sends the samples of what is known now. They come from memory, so a scrape's deadline never needs
  // waiting for.
  void Collect(expo::SampleSink& sink) const override;

 private:
  void Emit(expo::SampleSink& sink, const std::string& host, const DomainDescription& domain) const;

  KnownSource known_;
  std::optional<baseMetrics> domain_;
  std::optional<baseMetrics> block_;
  std::optional<baseMetrics> interface_;
  std::optional<baseMetrics> openstack_;
  std::optional<baseMetrics> metadata_;
};

}  // namespace corvane::metrics
