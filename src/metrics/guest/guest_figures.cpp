#include "metrics/guest/guest_figures.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace corvane::metrics {
namespace {

// The parameters by name. libvirt names each once; were one named twice, the first would count.
class ParamIndex {
 public:
  explicit ParamIndex(std::span<const virTypedParameter> params) {
    for (const virTypedParameter& param : params) {
      by_name_.emplace(std::string_view(param.field, strnlen(param.field, VIR_TYPED_PARAM_FIELD_LENGTH)), &param);
    }
  }

  // A text parameter as a label value; empty when absent or not a text.
  [[nodiscard]] std::string Text(const std::string& name) const {
    const virTypedParameter* param = Find(name);
    if (param == nullptr || param->type != VIR_TYPED_PARAM_STRING || param->value.s == nullptr) return {};
    return ToLabelValue(param->value.s);
  }

  // A count or size; none when absent, not a whole number or negative.
  [[nodiscard]] std::optional<std::uint64_t> Number(const std::string& name) const {
    const virTypedParameter* param = Find(name);
    if (param == nullptr) return std::nullopt;
    switch (param->type) {
      case VIR_TYPED_PARAM_UINT: return param->value.ui;
      case VIR_TYPED_PARAM_ULLONG: return param->value.ul;
      case VIR_TYPED_PARAM_INT:
        if (param->value.i >= 0) return static_cast<std::uint64_t>(param->value.i);
        return std::nullopt;
      case VIR_TYPED_PARAM_LLONG:
        if (param->value.l >= 0) return static_cast<std::uint64_t>(param->value.l);
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return by_name_.size(); }

 private:
  [[nodiscard]] const virTypedParameter* Find(const std::string& name) const {
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
  }

  std::map<std::string_view, const virTypedParameter*, std::less<>> by_name_;
};

// Adds `entry` to `entries` unless the same labels are there: a later entry with the same labels replaces
// the earlier one. Past kMaxGuestEntries a new entry is left out and `cut` set.
template <typename Entry, typename LabelsOf>
void AddOnce(std::vector<Entry>& entries, Entry entry, const LabelsOf& labels_of, bool& cut) {
  const auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& other) { return labels_of(other) == labels_of(entry); });
  if (same != entries.end()) {
    *same = std::move(entry);
  } else if (entries.size() < kMaxGuestEntries) {
    entries.push_back(std::move(entry));
  } else {
    cut = true;
  }
}

std::vector<GuestFilesystem> Filesystems(const ParamIndex& params, bool& cut) {
  std::vector<GuestFilesystem> filesystems;
  // Every file system takes several parameters: a count past them names file systems that are not there.
  const std::uint64_t count = std::min<std::uint64_t>(params.Number("fs.count").value_or(0), params.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string prefix = "fs." + std::to_string(i) + ".";
    GuestFilesystem fs{{params.Text(prefix + "mountpoint"), params.Text(prefix + "fstype")},
                       params.Number(prefix + "total-bytes"),
                       params.Number(prefix + "used-bytes")};
    // A file system the guest could not measure (statvfs failed) has nothing to send.
    if (!fs.size_bytes && !fs.used_bytes) continue;
    AddOnce(
        filesystems, std::move(fs), [](const GuestFilesystem& f) -> const LabelValues& { return f.labels; }, cut);
  }
  return filesystems;
}

LabelValues InfoValues(const ParamIndex& params, const GuestRequest& request) {
  const auto part = [&](bool asked, const char* name) { return asked ? params.Text(name) : std::string(); };
  return {part(request.hostname, "hostname"),
          part(request.os, "os.id"),
          part(request.os, "os.name"),
          part(request.os, "os.version"),
          part(request.os, "os.kernel-release"),
          part(request.os, "os.machine"),
          part(request.timezone, "timezone.name")};
}

std::string FamilyOf(int type) {
  switch (type) {
    case VIR_IP_ADDR_TYPE_IPV4: return "ipv4";
    case VIR_IP_ADDR_TYPE_IPV6: return "ipv6";
    default: return std::to_string(type);
  }
}

std::string Text(const char* text) { return text == nullptr ? std::string() : ToLabelValue(text); }

}  // namespace

GuestInfo ReadGuestInfo(std::span<const virTypedParameter> params, const GuestRequest& request, Truncated& truncated) {
  const ParamIndex index(params);
  GuestInfo info;
  if (request.filesystem) info.filesystems = Filesystems(index, truncated.filesystems);
  if (request.Info()) info.info = InfoValues(index, request);
  if (request.users) info.users = index.Number("user.count");
  return info;
}

GuestAddresses ReadGuestAddresses(std::span<const virDomainInterfacePtr> interfaces, Truncated& truncated) {
  GuestAddresses addresses;
  for (const virDomainInterfacePtr iface : interfaces) {
    if (iface == nullptr || iface->addrs == nullptr) continue;
    const std::string name = Text(iface->name);
    const std::string mac = Text(iface->hwaddr);
    for (unsigned int i = 0; i < iface->naddrs; ++i) {
      const virDomainIPAddress& addr = iface->addrs[i];
      AddOnce(
          addresses, LabelValues{name, mac, Text(addr.addr), std::to_string(addr.prefix), FamilyOf(addr.type)},
          [](const LabelValues& values) -> const LabelValues& { return values; }, truncated.addresses);
    }
  }
  return addresses;
}

}  // namespace corvane::metrics
