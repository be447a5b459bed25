/*
 * Runs a round of libvirt work for each scrape and sends its samples to the sink. Both collecting
 * entry points meet in Scrape, which asks the sources for the URI and plan, lets RunRound pick how
 * the round runs, then emits the domain families and, if wanted, the health ones.
 */
#include "metrics/scrape/libvirtd.hpp"

#include <utility>

namespace corvane::metrics {
namespace {
// The health families belong with the process's own families.
constexpr std::string_view kHealthPart = "self";
}  // namespace

// The parameter `api` is moved from here, so jobs_ and bounded_ take the member api_, which is
// declared, and so initialized, before them.
LibvirtdCollector::LibvirtdCollector(UriSource uri, PlanSource plan, std::shared_ptr<LibvirtApi> api,
                                     HealthSource health)
    : uri_(std::move(uri)),
      plan_(std::move(plan)),
      api_(std::move(api)),
      health_(std::move(health)),
      health_families_(std::make_shared<LibvirtHealth>()),
      jobs_(std::make_shared<JobQueries>(api_)),
      bounded_(api_, jobs_) {}

ScrapedSamples LibvirtdCollector::RunRound(const RoundRequest& request, Deadline deadline) const {
  if (request.plan.share_rounds) {
    const auto started = std::chrono::steady_clock::now();
    // A null result means the shared round gave this scrape nothing; it then reports the time it
    // waited itself.
    if (RoundResult shared = bounded_.ScrapeShared(request, deadline)) return *shared;
    ScrapedSamples down;
    down.outcome.duration = std::chrono::steady_clock::now() - started;
    return down;
  }
  if (deadline) return bounded_.Scrape(request, *deadline);
  return RunScrape(*api_, request, jobs_.get());
}

void LibvirtdCollector::Scrape(expo::SampleSink& sink, const expo::GatherContext& context) const {
  // Calling an empty std::function throws, hence the test of health_ before the call.
  const bool healthy = health_ && health_() && context.parts.Wants(kHealthPart);
  // Claimed only when the health families will be sent: otherwise a scrape that leaves them out
  // would use up the interval's one read.
  const bool versions = healthy && health_families_->ClaimVersionsRead(LibvirtHealth::Clock::now());
  ScrapedSamples samples = RunRound({uri_(), SelectParts(plan_(), context.parts), versions}, context.deadline);
  families_.Emit(sink, samples, context.deadline);
  // Emit needs the same `versions` flag, since a claim whose read failed is given up there.
  if (healthy) health_families_->Emit(sink, samples.outcome, versions);
}

void LibvirtdCollector::Collect(expo::SampleSink& sink) const { Scrape(sink, expo::GatherContext{}); }

void LibvirtdCollector::CollectWithin(expo::SampleSink& sink, const expo::GatherContext& context) const {
  Scrape(sink, context);
}

std::vector<std::string_view> LibvirtdCollector::Parts() const {
  std::vector<std::string_view> parts = PlanParts(plan_());
  if (health_ && health_()) parts.push_back(kHealthPart);
  return parts;
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        LibvirtdCollector::PlanSource plan,
                                                        std::shared_ptr<LibvirtApi> api,
                                                        LibvirtdCollector::HealthSource health) {
  if (!api) api = std::make_shared<NativeLibvirtApi>();
  return std::make_shared<LibvirtdCollector>(std::move(uri), std::move(plan), std::move(api), std::move(health));
}

std::shared_ptr<LibvirtdCollector> NewLibvirtdCollector(LibvirtdCollector::UriSource uri,
                                                        std::shared_ptr<LibvirtApi> api) {
  // The default plan comes as a source too, and the health source stays empty, so this collector
  // sends no health families.
  return NewLibvirtdCollector(
      std::move(uri), [] { return ScrapePlan(); }, std::move(api));
}

}  // namespace corvane::metrics
