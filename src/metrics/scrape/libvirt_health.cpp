/*
 * Turns a scrape's outcome into metric families and rations how often libvirt's versions are read.
 * A scrape first claims the read, then reports back through Emit, which keeps the versions it got
 * or gives the claim up.
 */
#include "metrics/scrape/libvirt_health.hpp"

#include <fmt/format.h>

#include <string>

namespace corvane::metrics {
namespace {

std::string VersionText(unsigned long version) {
  // Three decimal digits each for the last two fields: 8002001 gives 8, 8002 % 1000 = 2 and 1, so
  // "8.2.1".
  return fmt::format("{}.{}.{}", version / 1000000, version / 1000 % 1000, version % 1000);
}

}  // namespace

LibvirtHealth::LibvirtHealth()
    : up_("libvirt_up", "Whether this scrape's libvirt connection opened and its statistics call succeeded.", {}),
      duration_("libvirt_scrape_duration_seconds", "Wall time of this scrape's libvirt work, open to close.", {}),
      domains_("libvirt_domains", "Statistics records returned by this scrape's statistics call.", {}),
      versions_("libvirt_versions_info", "Versions of the libvirt library, the libvirt daemon and the hypervisor.",
                {"library", "daemon", "hypervisor"}) {}

bool LibvirtHealth::ClaimVersionsRead(Clock::time_point now) {
  const std::lock_guard lock(mu_);
  if (last_read_ && now - *last_read_ < kVersionsInterval) return false;
  last_read_ = now;
  return true;
}

void LibvirtHealth::Emit(expo::SampleSink& sink, const ScrapeOutcome& outcome, bool claimed) {
  up_.collect(sink, {}, outcome.up ? 1 : 0);
  duration_.collect(sink, {}, std::chrono::duration<double>(outcome.duration).count());
  domains_.collect(sink, {}, static_cast<double>(outcome.domains));
  std::optional<LibvirtVersions> versions;
  {
    const std::lock_guard lock(mu_);
    // A claimed read that failed clears the time, so the next claim succeeds without waiting out
    // the interval; versions known from before stay and are still sent.
    if (outcome.versions)
      known_ = outcome.versions;
    else if (claimed)
      last_read_.reset();
    versions = known_;
  }
  // Until a first read succeeds there is nothing to label, so the family gets no sample.
  if (versions) {
    versions_.collect(
        sink, {VersionText(versions->library), VersionText(versions->daemon), VersionText(versions->hypervisor)}, 1);
  }
}

}  // namespace corvane::metrics
