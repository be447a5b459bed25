/*
 * Turns the XML description of a libvirt domain into the label values of the info families.
 * NewInfoRequest reduces the settings to flags, and ParseDescription parses the text once, then
 * runs a helper for each family whose flag is set. The helpers return plain lists whose positions
 * must match the label name arrays in the header. Lookups rely on pugixml's null nodes: a missing
 * element yields more null nodes and in the end empty text, so absence needs no checks along the
 * way. Since pugixml does not resolve namespaces, the metadata helpers match prefixes to their
 * declarations themselves.
 */
#include "metrics/descriptions/description.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

namespace corvane::metrics {
namespace {

bool Requested(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The element name without its prefix: "nova:instance" gives "instance", and a name without a
// colon is returned whole. The view points into the parsed document and must not outlive it.
std::string_view LocalName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace URI of an element: the nearest declaration of its prefix on it or its ancestors.
std::string_view NamespaceOf(const pugi::xml_node& element) {
  const std::string_view name = element.name();
  const auto colon = name.find(':');
  // An element "nova:owner" looks for the attribute "xmlns:nova", an unprefixed one for the
  // default declaration "xmlns".
  const std::string declaration =
      colon == std::string_view::npos ? std::string("xmlns") : fmt::format("xmlns:{}", name.substr(0, colon));
  // The walk ends at the document node, which is not an element; a prefix declared nowhere gives
  // an empty namespace.
  for (pugi::xml_node node = element; node.type() == pugi::node_element; node = node.parent()) {
    // Presence decides, not content: an empty inner declaration hides an outer one, as XML
    // namespaces require.
    if (const pugi::xml_attribute attribute = node.attribute(declaration.c_str())) return attribute.value();
  }
  return {};
}

// The first child element of `parent` with local name `name` in the namespace `ns`.
pugi::xml_node ChildIn(const pugi::xml_node& parent, std::string_view ns, std::string_view name) {
  // A null parent has no children, so calls can be chained without testing each result.
  for (const pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == name && NamespaceOf(child) == ns) return child;
  }
  return {};
}

// The root element of the custom metadata in `ns`, if the description has one.
pugi::xml_node MetadataRoot(const pugi::xml_node& domain, std::string_view ns) {
  for (const pugi::xml_node child : domain.child("metadata").children()) {
    if (child.type() == pugi::node_element && NamespaceOf(child) == ns) return child;
  }
  return {};
}

// Both return an empty string when the node or attribute is missing. Text takes only the first
// text or CDATA child, so anything after a nested element is left out.
std::string Text(const pugi::xml_node& node) { return ToLabelValue(node.child_value()); }
std::string Attribute(const pugi::xml_node& node, const char* name) {
  return ToLabelValue(node.attribute(name).value());
}

// The order is that of kDomainInfoLabels; a value added or moved here needs the same change there.
LabelValues DomainValues(const pugi::xml_node& domain, const std::string& uuid) {
  const pugi::xml_node type = domain.child("os").child("type");
  return {uuid,
          Attribute(domain, "type"),
          Text(type),
          Attribute(type, "arch"),
          Attribute(type, "machine"),
          Text(domain.child("title"))};
}

// The source as the block statistics name it: the file, device, directory, network name or volume.
std::string DiskSource(const pugi::xml_node& disk) {
  const pugi::xml_node source = disk.child("source");
  // The first attribute present wins, even when its value is empty. A disk with both "file" and
  // "name" reports the file.
  for (const char* attribute : {"file", "dev", "dir", "name", "volume"}) {
    if (const pugi::xml_attribute found = source.attribute(attribute)) return ToLabelValue(found.value());
  }
  return {};
}

// Values in the order of kBlockInfoLabels. A disk without a target device name gives none, and
// ParseDescription leaves it out.
std::optional<LabelValues> BlockValues(const pugi::xml_node& disk) {
  const pugi::xml_node target = disk.child("target");
  const std::string device = Attribute(target, "dev");
  if (device.empty()) return std::nullopt;
  const pugi::xml_node driver = disk.child("driver");
  return LabelValues{device,
                     DiskSource(disk),
                     Attribute(disk, "device"),
                     Attribute(disk, "type"),
                     Attribute(target, "bus"),
                     Attribute(driver, "type"),
                     Attribute(driver, "cache"),
                     Text(disk.child("serial"))};
}

// The source that names where the interface is attached: the attribute its type is about first, then
// the bridge, the network and the device in that order.
std::string InterfaceSource(const pugi::xml_node& interface) {
  const pugi::xml_node source = interface.child("source");
  const std::string_view type = interface.attribute("type").value();
  // For a "network" interface whose source has network "default" and bridge "virbr0", this picks
  // "default", where the loop below would pick "virbr0". Other types get an empty name, which
  // matches no attribute, and fall through to the loop.
  const char* own = type == "bridge" ? "bridge" : type == "network" ? "network" : type == "direct" ? "dev" : "";
  if (const pugi::xml_attribute found = source.attribute(own)) return ToLabelValue(found.value());
  for (const char* attribute : {"bridge", "network", "dev"}) {
    if (const pugi::xml_attribute found = source.attribute(attribute)) return ToLabelValue(found.value());
  }
  return {};
}

// Values in the order of kInterfaceInfoLabels; none without a target device name, like a disk.
std::optional<LabelValues> InterfaceValues(const pugi::xml_node& interface) {
  const std::string device = Attribute(interface.child("target"), "dev");
  if (device.empty()) return std::nullopt;
  return LabelValues{device,
                     Attribute(interface.child("mac"), "address"),
                     Attribute(interface.child("model"), "type"),
                     Attribute(interface, "type"),
                     InterfaceSource(interface),
                     Attribute(interface.child("mtu"), "size")};
}

// Tries the Nova namespaces in their listed order and uses the first whose metadata root is an
// "instance" element. Once that is found, missing children only leave their labels empty.
std::optional<LabelValues> OpenstackValues(const pugi::xml_node& domain, const std::string& uuid) {
  for (const std::string_view ns : kNovaNamespaces) {
    const pugi::xml_node instance = MetadataRoot(domain, ns);
    if (!instance || LocalName(instance) != "instance") continue;
    const pugi::xml_node owner = ChildIn(instance, ns, "owner");
    // The project and user elements carry the id in their "uuid" attribute and the name as their
    // text.
    const pugi::xml_node project = ChildIn(owner, ns, "project");
    const pugi::xml_node user = ChildIn(owner, ns, "user");
    const pugi::xml_node root = ChildIn(instance, ns, "root");
    return LabelValues{uuid,
                       Text(ChildIn(instance, ns, "name")),
                       Attribute(ChildIn(instance, ns, "flavor"), "name"),
                       Attribute(project, "uuid"),
                       Text(project),
                       Attribute(user, "uuid"),
                       Text(user),
                       Attribute(root, "type"),
                       Attribute(root, "uuid")};
  }
  return std::nullopt;
}

// The value at `path` below the root element of the metadata in `ns`; none when it is not there.
std::optional<std::string> MetadataValue(const pugi::xml_node& domain, const config::MetadataLabel& label) {
  pugi::xml_node node = MetadataRoot(domain, label.ns);
  std::string_view path = label.path;
  // A path is steps split by slashes, with an optional attribute after the first "@".
  // "owner/project@uuid" walks to owner, then project, and reads its uuid; "@uuid" alone reads it
  // from the root element.
  const auto at = path.find('@');
  const std::string attribute = at == std::string_view::npos ? std::string() : std::string(path.substr(at + 1));
  path = path.substr(0, at == std::string_view::npos ? path.size() : at);
  while (node && !path.empty()) {
    const auto slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    // Empty steps are skipped, so "/owner//project" equals "owner/project". Steps carry no prefix:
    // each must lie in the label's own namespace.
    if (!step.empty()) node = ChildIn(node, label.ns, step);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (!node) return std::nullopt;
  // An element that exists but has no text yields an empty string, not none, so MetadataValues
  // counts it as found.
  if (attribute.empty()) return Text(node);
  const pugi::xml_attribute found = node.attribute(attribute.c_str());
  if (!found) return std::nullopt;
  return ToLabelValue(found.value());
}

std::optional<LabelValues> MetadataValues(const pugi::xml_node& domain, const InfoRequest& request) {
  LabelValues values;
  bool any = false;
  for (const config::MetadataLabel& label : request.metadata) {
    auto value = MetadataValue(domain, label);
    any = any || value.has_value();
    // A label without a value still takes its place, to keep values aligned with the configured
    // labels: if only the second of two is found as "gold", the result is "" and "gold".
    values.push_back(value.value_or(std::string()));
  }
  if (!any) return std::nullopt;
  return values;
}

}  // namespace

InfoRequest NewInfoRequest(const config::LibvirtSettings& settings) {
  InfoRequest request;
  // A named empty list, so that the reference below binds without a copy whether or not the
  // setting is given.
  const std::vector<std::string> none;
  const std::vector<std::string>& names = settings.Info ? *settings.Info : none;
  request.domain = Requested(names, "domain");
  request.block = Requested(names, "block");
  request.interface = Requested(names, "interface");
  request.openstack = Requested(names, "openstack");
  request.metadata = settings.MetadataLabels;
  request.enabled = settings.Info.has_value() || !settings.MetadataLabels.empty();
  return request;
}

// With domain and block requested and no labels, the result is "; info domain, block; metadata
// labels none".
std::string DescribeInfoRequest(const InfoRequest& request) {
  if (!request.enabled) return {};
  std::vector<std::string_view> families;
  if (request.domain) families.emplace_back("domain");
  if (request.block) families.emplace_back("block");
  if (request.interface) families.emplace_back("interface");
  if (request.openstack) families.emplace_back("openstack");
  std::vector<std::string_view> labels;
  for (const auto& label : request.metadata) labels.emplace_back(label.label);
  return fmt::format("; info {}; metadata labels {}",
                     families.empty() ? "none" : fmt::format("{}", fmt::join(families, ", ")),
                     labels.empty() ? "none" : fmt::format("{}", fmt::join(labels, ", ")));
}

Result<DomainDescription> ParseDescription(std::string_view xml, const InfoRequest& request) {
  // The document owns every node and view used below; the description keeps only copied strings,
  // so it can outlive both the document and the caller's text.
  pugi::xml_document document;
  // No DOCTYPE handling beyond skipping it: pugixml never expands entities other than the predefined ones
  // and character references, and never reads anything outside the text.
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    return Error(fmt::format("description is not XML: {} at offset {}", parsed.description(), parsed.offset));
  const pugi::xml_node domain = document.child("domain");
  if (!domain) return Error("description has no <domain> element");
  DomainDescription description;
  // Name and UUID are read whatever the request says; the domain and OpenStack values reuse the
  // UUID, so it must be set before them.
  description.name = Text(domain.child("name"));
  description.uuid = Text(domain.child("uuid"));
  if (request.domain) description.domain = DomainValues(domain, description.uuid);
  const pugi::xml_node devices = domain.child("devices");
  if (request.block) {
    for (const pugi::xml_node disk : devices.children("disk")) {
      if (auto values = BlockValues(disk)) description.blocks.push_back(std::move(*values));
    }
  }
  if (request.interface) {
    for (const pugi::xml_node interface : devices.children("interface")) {
      if (auto values = InterfaceValues(interface)) description.interfaces.push_back(std::move(*values));
    }
  }
  if (request.openstack) description.openstack = OpenstackValues(domain, description.uuid);
  if (!request.metadata.empty()) description.metadata = MetadataValues(domain, request);
  return description;
}

}  // namespace corvane::metrics
