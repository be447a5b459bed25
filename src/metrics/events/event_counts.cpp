/*
 * Keeps the event counts of each domain under one mutex, with series_ as their total over all
 * domains. Gone and Retain only mark a domain with a time; Expire removes it after the retention,
 * called by Snapshot and by Count at the bound.
 */
#include "metrics/events/event_counts.hpp"

#include <utility>

namespace corvane::metrics {

bool EventCounts::Count(const std::string& vm, const std::string& uuid, EventSeries series, Clock::time_point now,
                        std::uint64_t times) {
  const std::lock_guard lock(mu_);
  auto domain = domains_.find(vm);
  // Only a new series is held to the bound; a known one goes on counting when the limit is
  // reached.
  if (domain == domains_.end() || !domain->second.counts.contains(series)) {
    if (series_ >= limits_.max_series) Expire(now);
    if (series_ >= limits_.max_series) {
      dropped_ += times;
      return false;
    }
    if (domain == domains_.end()) domain = domains_.try_emplace(vm).first;
    ++series_;
  }
  DomainCounts& counts = domain->second;
  counts.uuid = uuid;
  counts.gone_since.reset();
  counts.counts[std::move(series)] += times;
  return true;
}

void EventCounts::Gone(const std::string& vm, std::optional<std::string> uuid, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  const auto domain = domains_.find(vm);
  // The first mark stands, so repeated reports do not prolong the retention.
  if (domain == domains_.end() || domain->second.gone_since) return;
  if (uuid && *uuid != domain->second.uuid) return;
  domain->second.gone_since = now;
}

void EventCounts::Retain(const std::set<std::string>& present, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  for (auto& [vm, counts] : domains_) {
    if (present.contains(vm)) {
      counts.gone_since.reset();
    } else if (!counts.gone_since) {
      counts.gone_since = now;
    }
  }
}

void EventCounts::SetHost(std::string host) {
  const std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void EventCounts::SetConnected(bool connected) {
  const std::lock_guard lock(mu_);
  connected_ = connected;
}

bool EventCounts::Connected() const {
  const std::lock_guard lock(mu_);
  return connected_;
}

void EventCounts::Expire(Clock::time_point now) {
  std::erase_if(domains_, [&](const auto& entry) {
    const DomainCounts& counts = entry.second;
    // With a retention of 10 minutes, a domain gone for 9:59 stays and one gone for 10:00 goes.
    if (!counts.gone_since || now - *counts.gone_since < limits_.retention) return false;
    // Must go down along with the domain, or the bound would count series that no longer exist.
    series_ -= counts.counts.size();
    return true;
  });
}

EventSnapshot EventCounts::Snapshot(Clock::time_point now) {
  EventSnapshot snapshot;
  const std::lock_guard lock(mu_);
  Expire(now);
  snapshot.host = host_;
  snapshot.connected = connected_;
  snapshot.samples.reserve(series_);
  for (const auto& [vm, counts] : domains_) {
    for (const auto& [series, count] : counts.counts) snapshot.samples.push_back(EventSample{vm, series, count});
  }
  return snapshot;
}

std::uint64_t EventCounts::TakeDropped() {
  const std::lock_guard lock(mu_);
  // Read and reset under one lock, so no drop is reported twice.
  return std::exchange(dropped_, 0);
}

}  // namespace corvane::metrics
