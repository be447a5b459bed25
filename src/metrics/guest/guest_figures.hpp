#pragma once
// What a guest agent's answers say, as label values and figures: the parameters of virDomainGetGuestInfo
// and the interfaces of virDomainInterfaceAddresses in, the values of the guest families out. Pure. What a
// guest says is outside input: every text is made a valid label value, and the entries of one domain
// are bounded.

#include <libvirt/libvirt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "metrics/base/label_value.hpp"
#include "metrics/guest/guest_request.hpp"

namespace corvane::metrics {

// The label names of each family after `host` and `vm`, in the order of the values below.
inline constexpr std::array<std::string_view, 2> kGuestFilesystemLabels{"mountpoint", "fstype"};
inline constexpr std::array<std::string_view, 7> kGuestInfoLabels{"hostname",       "os_id",   "os_name", "os_version",
                                                                  "kernel_release", "machine", "timezone"};
inline constexpr std::array<std::string_view, 5> kGuestAddressLabels{"target_device", "mac_address", "address",
                                                                     "prefix", "family"};

// The most file systems, and the most addresses, kept of one domain: a guest decides how many it has.
inline constexpr std::size_t kMaxGuestEntries = 256;

// One mounted file system: its kGuestFilesystemLabels and the figures the guest gave for it.
struct GuestFilesystem {
  LabelValues labels;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> used_bytes;

  friend bool operator==(const GuestFilesystem&, const GuestFilesystem&) = default;
};

// What virDomainGetGuestInfo gave; only the parts asked for are filled.
struct GuestInfo {
  std::vector<GuestFilesystem> filesystems;  // each mount point and type once, the last mounted one
  std::optional<LabelValues> info;           // kGuestInfoLabels, when OS, host name or time zone was asked
  std::optional<std::uint64_t> users;        // users logged in, when the guest says

  friend bool operator==(const GuestInfo&, const GuestInfo&) = default;
};

// What virDomainInterfaceAddresses gave: one kGuestAddressLabels entry per address, each once.
using GuestAddresses = std::vector<LabelValues>;

// Whether entries past kMaxGuestEntries were left out.
struct Truncated {
  bool filesystems = false;
  bool addresses = false;
};

// Reads the parameters of one virDomainGetGuestInfo call for `request`. A parameter that is absent or of
// another type than libvirt gives leaves its value empty (a label) or absent (a figure).
GuestInfo ReadGuestInfo(std::span<const virTypedParameter> params, const GuestRequest& request, Truncated& truncated);

// Reads the interfaces of one virDomainInterfaceAddresses call; an interface without an address gives none.
GuestAddresses ReadGuestAddresses(std::span<const virDomainInterfacePtr> interfaces, Truncated& truncated);

}  // namespace corvane::metrics
