#pragma once
// The metrics registry: the collectors a scrape gathers from.

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "lib/expo/gather.hpp"
#include "lib/expo/model.hpp"

namespace corvane::expo {

// Holds collectors in registration order and gathers them. Safe for concurrent use: a gather works on a
// snapshot of the collectors, so one registered while it runs takes part only from the next gather on.
class Registry final : public Gatherer {
 public:
  // Adds a collector. One that describes no family is always accepted. One that does is refused when it
  // describes a name that an earlier registered collector described.
  MaybeError Register(std::shared_ptr<const Collector> collector);

  using Gatherer::Gather;
  [[nodiscard]] Gathered Gather(const GatherContext& context) const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::set<std::string, std::less<>> described_names_;
};

}  // namespace corvane::expo
