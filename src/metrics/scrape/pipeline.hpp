#pragma once
// The one pipeline of a scrape: opens a libvirt connection, makes the calls that the plan asks for, hands
// back what they gave and closes the connection. The plain, bounded and shared scrapes all run it; they
// differ only in who waits for it. Failures are logged through the process-wide logger, never returned.

#include <string>

#include "metrics/libvirt/libvirt_api.hpp"
#include "metrics/scrape/job_queries.hpp"
#include "metrics/scrape/scrape_plan.hpp"
#include "metrics/scrape/scrape_samples.hpp"

namespace corvane::metrics {

// What one round asks libvirt: the connection, the plan, and whether to read libvirt's versions too.
struct RoundRequest {
  std::string uri;  // empty: libvirt's default connection
  ScrapePlan plan{};
  bool read_versions = false;
};

// Opens a connection to `request.uri`, makes the statistics call of the plan and gathers, in libvirt's order
// of the domains, each domain's CPU usage and the samples of the exported groups (see EmitDomainStats), then
// the plan's other sources on the same connection, and releases everything it obtained, closing the
// connection last.
//
// A domain without any CPU statistics (one that is not running) gives no CPU sample; a domain whose name
// cannot be read is logged and skipped; any other failure ends the round with no sample. With the plan's
// CPU figures from the control groups, they come from one virDomainGetCPUStats call per domain that is not
// shut off; a domain whose call fails gives no CPU sample and one debug line. With `read_versions`, the
// versions are read once the statistics call succeeded. With the plan's storage pools, every pool's figures
// follow (see ScrapeStoragePools). With the plan's jobs and `jobs`, the job query of every domain that may
// be running (any state but shut off; every domain when the call carries no state) starts last, once the
// round's own calls are done, and is left running in the result, which the scrapes wait for.
ScrapedSamples RunScrape(LibvirtApi& api, const RoundRequest& request, const JobQueries* jobs = nullptr);

}  // namespace corvane::metrics
