#pragma once
// What to ask of the guest agents, decided once at start-up from the `libvirt` setting.

#include <chrono>
#include <string>

#include "config/settings.hpp"

namespace corvane::metrics {

struct GuestRequest {
  bool filesystem = false;
  bool os = false;
  bool hostname = false;
  bool users = false;
  bool timezone = false;
  bool addresses = false;
  // How often each guest is asked at most.
  std::chrono::nanoseconds interval = config::kDefaultGuestInterval;
  // Whether `guest` was given, which the start-up line says; an empty list counts.
  bool enabled = false;

  // The virDomainGuestInfoTypes to ask virDomainGetGuestInfo for; 0 when that call is not made.
  [[nodiscard]] unsigned int InfoTypes() const noexcept;
  // Whether the info family has any part to fill: OS, host name or time zone.
  [[nodiscard]] bool Info() const noexcept { return os || hostname || timezone; }
  // Whether any agent is to be asked at all. Otherwise no event connection is opened and no thread started.
  [[nodiscard]] bool ReadsAnything() const noexcept { return InfoTypes() != 0 || addresses; }

  friend bool operator==(const GuestRequest&, const GuestRequest&) = default;
};

GuestRequest NewGuestRequest(const config::LibvirtSettings& settings);

// The request in words, appended to the start-up line; empty when `guest` was not given.
std::string DescribeGuestRequest(const GuestRequest& request);

}  // namespace corvane::metrics
