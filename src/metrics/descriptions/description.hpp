#pragma once
// What the info families take from a domain's description (its XML): the label values of the domain, of
// each disk and interface, of the Nova instance metadata and of the configured custom metadata. Pure: the
// text in, the values out.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/settings.hpp"
#include "metrics/base/label_value.hpp"

namespace corvane::metrics {

// Which info families to export, decided once at start-up from the `libvirt` setting.
struct InfoRequest {
  bool domain = false;
  bool block = false;
  bool interface = false;
  bool openstack = false;
  std::vector<config::MetadataLabel> metadata;

  // Whether `info` or `metadata_labels` was given, which the start-up line says; an empty `info` list
  // counts.
  bool enabled = false;

  // Whether any description is to be read: a family or a metadata label was asked for. Otherwise no event
  // connection is opened and no thread started.
  [[nodiscard]] bool ReadsAnything() const noexcept {
    return domain || block || interface || openstack || !metadata.empty();
  }

  friend bool operator==(const InfoRequest&, const InfoRequest&) = default;
};

InfoRequest NewInfoRequest(const config::LibvirtSettings& settings);

// The request in words, appended to the start-up line; empty when descriptions are not read.
std::string DescribeInfoRequest(const InfoRequest& request);

// The label names of each family after `host` and `vm`, in the order of the values below.
inline constexpr std::array<std::string_view, 6> kDomainInfoLabels{"uuid", "domain_type", "os_type",
                                                                   "arch", "machine",     "title"};
inline constexpr std::array<std::string_view, 8> kBlockInfoLabels{"target_device", "source_file", "device", "disk_type",
                                                                  "bus",           "driver_type", "cache",  "serial"};
inline constexpr std::array<std::string_view, 6> kInterfaceInfoLabels{"target_device",  "mac_address", "model",
                                                                      "interface_type", "source",      "mtu"};
inline constexpr std::array<std::string_view, 9> kOpenstackInfoLabels{
    "uuid", "instance_name", "flavor", "project_id", "project_name", "user_id", "user_name", "root_type", "root_uuid"};

// The Nova instance metadata's namespaces.
inline constexpr std::array<std::string_view, 2> kNovaNamespaces{"http://openstack.org/xmlns/libvirt/nova/1.0",
                                                                 "http://openstack.org/xmlns/libvirt/nova/1.1"};

// The label values of one description, each valid UTF-8 and no longer than kMaxLabelValueBytes. Only the
// requested families are filled.
struct DomainDescription {
  std::string name;  // the `vm` label
  std::string uuid;
  std::optional<LabelValues> domain;     // kDomainInfoLabels
  std::vector<LabelValues> blocks;       // kBlockInfoLabels, disks with a target only
  std::vector<LabelValues> interfaces;   // kInterfaceInfoLabels, interfaces with a target only
  std::optional<LabelValues> openstack;  // kOpenstackInfoLabels, when the Nova metadata is there
  std::optional<LabelValues> metadata;   // one per configured label, when any configured element is there

  friend bool operator==(const DomainDescription&, const DomainDescription&) = default;
};

// Reads a description as libvirt gives it. Fails when the text is not well-formed XML or has no <domain>
// root element.
Result<DomainDescription> ParseDescription(std::string_view xml, const InfoRequest& request);

}  // namespace corvane::metrics
