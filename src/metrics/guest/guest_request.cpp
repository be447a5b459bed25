/*
 * Turns the `guest` setting into request flags, the flags into libvirt's bit mask, and the request
 * into words for the start-up line. Reading the setting and wording the request both walk one
 * table that pairs names with flags, and a compile-time check holds it to the settings' own list.
 */
#include "metrics/guest/guest_request.hpp"

#include <fmt/format.h>
#include <libvirt/libvirt.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "common/duration.hpp"

namespace corvane::metrics {
namespace {

// Each name the `guest` key may list and the part of the request it turns on.
struct GuestPart {
  std::string_view name;
  // A pointer to member, so one loop can set or read whichever flag a row names.
  bool GuestRequest::*asked;
};

constexpr std::array kGuestParts{
    GuestPart{"filesystem", &GuestRequest::filesystem}, GuestPart{"os", &GuestRequest::os},
    GuestPart{"hostname", &GuestRequest::hostname},     GuestPart{"users", &GuestRequest::users},
    GuestPart{"timezone", &GuestRequest::timezone},     GuestPart{"addresses", &GuestRequest::addresses},
};

constexpr bool FollowsTheSettingsNames() {
  if (kGuestParts.size() != config::kGuestNames.size()) return false;
  for (std::size_t i = 0; i < kGuestParts.size(); ++i) {
    if (kGuestParts[i].name != config::kGuestNames[i]) return false;
  }
  return true;
}
static_assert(FollowsTheSettingsNames(), "one part per name of the guest key, in its order");

}  // namespace

// `addresses` adds no bit, as it has a libvirt call of its own: a request for addresses alone
// gives 0, and AskGuest() skips the info call.
unsigned int GuestRequest::InfoTypes() const noexcept {
  unsigned int types = 0;
  if (filesystem) types |= VIR_DOMAIN_GUEST_INFO_FILESYSTEM;
  if (os) types |= VIR_DOMAIN_GUEST_INFO_OS;
  if (hostname) types |= VIR_DOMAIN_GUEST_INFO_HOSTNAME;
  if (users) types |= VIR_DOMAIN_GUEST_INFO_USERS;
  if (timezone) types |= VIR_DOMAIN_GUEST_INFO_TIMEZONE;
  return types;
}

GuestRequest NewGuestRequest(const config::LibvirtSettings& settings) {
  GuestRequest request;
  const std::vector<std::string> none;
  const std::vector<std::string>& names = settings.Guest ? *settings.Guest : none;
  for (const GuestPart& part : kGuestParts) {
    // Names listed twice change nothing, and a name outside the table turns nothing on.
    request.*part.asked = std::find(names.begin(), names.end(), part.name) != names.end();
  }
  request.interval = settings.GuestInterval;
  request.enabled = settings.Guest.has_value();
  return request;
}

std::string DescribeGuestRequest(const GuestRequest& request) {
  if (!request.enabled) return {};
  std::vector<std::string_view> parts;
  for (const GuestPart& part : kGuestParts) {
    if (request.*part.asked) parts.push_back(part.name);
  }
  // Reached when `guest` was given but turned no part on, unlike a missing key, which yields an
  // empty string above.
  if (parts.empty()) return "; guest data none";
  return fmt::format("; guest data {} every {}", fmt::join(parts, ", "), FormatDuration(request.interval));
}

}  // namespace corvane::metrics
