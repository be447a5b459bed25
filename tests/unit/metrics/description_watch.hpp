/*
 * Wires one description follower to one event watcher through a shared wake signal, so that a test
 * can construct the pair for a URI and read what the follower knows.
 */
#pragma once
// The event watcher with the description follower alone, as the info families run it.

#include <memory>
#include <string>
#include <utility>

#include "metrics/descriptions/description_cache.hpp"
#include "metrics/events/event_watcher.hpp"

namespace corvane::testing {

class DescriptionWatch {
 public:
  DescriptionWatch(std::string uri, metrics::InfoRequest request, std::shared_ptr<metrics::LibvirtApi> api,
                   metrics::RefreshTimes times = {})
      : descriptions_(std::make_shared<metrics::DescriptionFollower>(std::move(request), api, wake_)),
        watcher_(std::move(uri), api, wake_, {descriptions_}, times) {}

  [[nodiscard]] metrics::KnownDescriptions Known() const { return descriptions_->Known(); }

 private:
  // Declared first because the constructor hands it to both members below, and members initialise
  // in declaration order.
  std::shared_ptr<metrics::WakeSignal> wake_ = std::make_shared<metrics::WakeSignal>();
  std::shared_ptr<metrics::DescriptionFollower> descriptions_;
  metrics::EventWatcher watcher_;
};

}  // namespace corvane::testing
