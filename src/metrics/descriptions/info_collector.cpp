/*
 * Turns the known domain descriptions into info samples of value 1. The constructor creates a
 * family for each requested kind and leaves the others empty. A scrape enters through Collect,
 * which asks the source for the descriptions; Samples then takes each one's label values from
 * built_ or has Build make them, and the sink gets the result. built_ is shared by concurrent
 * scrapes under mu_.
 */
#include "metrics/descriptions/info_collector.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

// The values are matched to these names by position, so `host` and `vm` must come first here just
// as Add puts them first.
std::vector<std::string> LabelNames(std::span<const std::string_view> names) {
  std::vector<std::string> labels{"host", "vm"};
  labels.insert(labels.end(), names.begin(), names.end());
  return labels;
}

std::optional<baseMetrics> Family(bool wanted, std::string name, std::string help, std::vector<std::string> labels) {
  if (!wanted) return std::nullopt;
  return std::optional<baseMetrics>(std::in_place, std::move(name), std::move(help), std::move(labels));
}

}  // namespace

InfoCollector::InfoCollector(KnownSource known, const InfoRequest& request)
    : known_(std::move(known)),
      domain_(Family(request.domain, "libvirt_domain_info",
                     "The domain's description: UUID, domain and OS type, architecture, machine and title (value 1).",
                     LabelNames(kDomainInfoLabels))),
      block_(Family(request.block, "libvirt_domain_block_info",
                    "A disk of the domain's description: its source, device, type, bus, driver and serial (value 1).",
                    LabelNames(kBlockInfoLabels))),
      interface_(Family(request.interface, "libvirt_domain_interface_info",
                        "An interface of the domain's description: MAC address, model, type, source and MTU (value "
                        "1).",
                        LabelNames(kInterfaceInfoLabels))),
      openstack_(Family(request.openstack, "libvirt_domain_openstack_info",
                        "The OpenStack Nova instance metadata of the domain (value 1).",
                        LabelNames(kOpenstackInfoLabels))) {
  // With no configured labels metadata_ stays empty, and Build then skips the custom metadata.
  if (request.metadata.empty()) return;
  std::vector<std::string> labels{"host", "vm"};
  for (const config::MetadataLabel& label : request.metadata) labels.push_back(label.label);
  metadata_.emplace("libvirt_domain_metadata_info", "The configured custom metadata of the domain (value 1).",
                    std::move(labels));
}

void InfoCollector::Add(const std::optional<baseMetrics>& family, const std::string& host, const std::string& vm,
                        const LabelValues& values, std::vector<Labelled>& out) {
  std::vector<std::string> labels;
  labels.reserve(2 + values.size());
  labels.push_back(host);
  labels.push_back(vm);
  labels.insert(labels.end(), values.begin(), values.end());
  auto shared = expo::NewSharedLabelValues(std::move(labels));
  if (!shared) {
    logger::Errorf("Sample dropped: {}", shared.error());
    return;
  }
  // The pointer leads into this collector's own optional member, which is set in the constructor
  // and not changed afterwards, so it stays valid while the sample is kept in built_.
  out.push_back({&*family, std::move(shared).value()});
}

InfoCollector::Built InfoCollector::Build(const std::string& host,
                                          std::shared_ptr<const DomainDescription> domain) const {
  // The description moves into `built` before `d` refers to it; returning `built` moves the
  // pointer but not the description itself.
  Built built{std::move(domain), host, {}};
  const DomainDescription& d = *built.description;
  auto& out = built.samples;
  if (domain_ && d.domain) Add(domain_, host, d.name, *d.domain, out);
  if (block_) {
    for (const LabelValues& values : d.blocks) Add(block_, host, d.name, values, out);
  }
  if (interface_) {
    for (const LabelValues& values : d.interfaces) Add(interface_, host, d.name, values, out);
  }
  if (openstack_ && d.openstack) Add(openstack_, host, d.name, *d.openstack, out);
  if (metadata_ && d.metadata) Add(metadata_, host, d.name, *d.metadata, out);
  return built;
}

std::vector<InfoCollector::Labelled> InfoCollector::Samples(const KnownDescriptions& known) const {
  std::vector<Labelled> samples;
  std::unordered_map<const DomainDescription*, Built> kept;
  kept.reserve(known.domains.size());
  // Held for the whole pass, because entries are moved out of built_ and the map is replaced at
  // the end; another scrape in between would find emptied entries.
  const std::lock_guard lock(mu_);
  for (const auto& domain : known.domains) {
    // An entry is reused only for the same description object and the same host. The host is
    // itself a label value, so samples built for host "a" must be built anew once the host is "b".
    auto it = built_.find(domain.get());
    Built built =
        it != built_.end() && it->second.host == known.host ? std::move(it->second) : Build(known.host, domain);
    samples.insert(samples.end(), built.samples.begin(), built.samples.end());
    kept.insert_or_assign(domain.get(), std::move(built));
  }
  // Descriptions not seen in this pass were not moved to `kept`, so their samples and their hold
  // on the description end here.
  built_ = std::move(kept);
  return samples;
}

void InfoCollector::Collect(expo::SampleSink& sink) const {
  // Samples returns its own copies and releases mu_ before the first send, so a slow sink does not
  // hold up another scrape.
  for (const Labelled& sample : Samples(known_())) sample.family->collect(sink, sample.values, 1);
}

}  // namespace corvane::metrics
