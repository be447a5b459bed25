#include "metrics/descriptions/info_collector.hpp"

#include <span>
#include <utility>

namespace corvane::metrics {
namespace {

std::vector<std::string> LabelNames(std::span<const std::string_view> names) {
  std::vector<std::string> labels{"host", "vm"};
  labels.insert(labels.end(), names.begin(), names.end());
  return labels;
}

std::optional<baseMetrics> Family(bool wanted, std::string name, std::string help, std::vector<std::string> labels) {
  if (!wanted) return std::nullopt;
  return std::optional<baseMetrics>(std::in_place, std::move(name), std::move(help), std::move(labels));
}

void EmitOne(const std::optional<baseMetrics>& family, expo::SampleSink& sink, const std::string& host,
             const std::string& vm, const LabelValues& values) {
  std::vector<std::string> labels{host, vm};
  labels.insert(labels.end(), values.begin(), values.end());
  family->collect(sink, std::move(labels), 1);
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
  if (request.metadata.empty()) return;
  std::vector<std::string> labels{"host", "vm"};
  for (const config::MetadataLabel& label : request.metadata) labels.push_back(label.label);
  metadata_.emplace("libvirt_domain_metadata_info", "The configured custom metadata of the domain (value 1).",
                    std::move(labels));
}

void InfoCollector::Emit(expo::SampleSink& sink, const std::string& host, const DomainDescription& domain) const {
  const std::string& vm = domain.name;
  if (domain_ && domain.domain) EmitOne(domain_, sink, host, vm, *domain.domain);
  if (block_) {
    for (const LabelValues& values : domain.blocks) EmitOne(block_, sink, host, vm, values);
  }
  if (interface_) {
    for (const LabelValues& values : domain.interfaces) EmitOne(interface_, sink, host, vm, values);
  }
  if (openstack_ && domain.openstack) EmitOne(openstack_, sink, host, vm, *domain.openstack);
  if (metadata_ && domain.metadata) EmitOne(metadata_, sink, host, vm, *domain.metadata);
}

void InfoCollector::Collect(expo::SampleSink& sink) const {
  const KnownDescriptions known = known_();
  for (const auto& domain : known.domains) Emit(sink, known.host, *domain);
}

}  // namespace corvane::metrics
