#pragma once
// The info families: one sample of value 1 per domain, disk, interface, Nova instance and custom metadata
// that the domain descriptions name, from what the description cache knows at the time of the scrape.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/model.hpp"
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
  // One sample of a description: its family and its label values, host and vm first.
  struct Labelled {
    const baseMetrics* family;
    expo::SharedLabelValues values;
  };
  // The samples of a description, built for one host.
  struct Built {
    std::shared_ptr<const DomainDescription> description;  // held, so that its address names it alone
    std::string host;
    std::vector<Labelled> samples;
  };

  // Appends the sample of `family` for `values`; a value that is not valid UTF-8 drops it, logged.
  static void Add(const std::optional<baseMetrics>& family, const std::string& host, const std::string& vm,
                  const LabelValues& values, std::vector<Labelled>& out);
  [[nodiscard]] std::vector<Labelled> Samples(const KnownDescriptions& known) const;
  [[nodiscard]] Built Build(const std::string& host, std::shared_ptr<const DomainDescription> domain) const;

  KnownSource known_;
  std::optional<baseMetrics> domain_;
  std::optional<baseMetrics> block_;
  std::optional<baseMetrics> interface_;
  std::optional<baseMetrics> openstack_;
  std::optional<baseMetrics> metadata_;
  // The label values of every known description, built (copied and checked) once when it is first seen
  // rather than at every scrape; a description no longer known leaves at the next scrape.
  mutable std::mutex mu_;
  mutable std::unordered_map<const DomainDescription*, Built> built_;
};

}  // namespace corvane::metrics
