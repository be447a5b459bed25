/*
 * Keeps the registered collectors and gathers from a copy of their list. Describe and GatherFrom
 * both run without mu_ held, so a slow collector does not hold up other users of the registry.
 */
#include "lib/expo/registry.hpp"

#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace corvane::expo {
namespace {

class DescList final : public DescSink {
 public:
  void Send(std::shared_ptr<const Desc> desc) override {
    if (desc) descs.push_back(std::move(desc));
  }
  std::vector<std::shared_ptr<const Desc>> descs;
};

}  // namespace

MaybeError Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return Error("cannot register an empty collector");
  DescList described;
  collector->Describe(described);
  const std::unique_lock lock(mu_);
  // Every name is checked before one is inserted, under the same exclusive lock, so a refused
  // collector leaves nothing behind.
  for (const auto& desc : described.descs) {
    if (described_names_.contains(desc->name())) {
      return Error(fmt::format("a collector registered before already describes metric {}", Quote(desc->name())));
    }
  }
  for (const auto& desc : described.descs) described_names_.insert(desc->name());
  collectors_.push_back(std::move(collector));
  return std::nullopt;
}

Gathered Registry::Gather(const GatherContext& context) const {
  std::vector<std::shared_ptr<const Collector>> snapshot;
  {
    const std::shared_lock lock(mu_);
    // The copied pointers keep the collectors alive after the lock is released.
    snapshot = collectors_;
  }
  return GatherFrom(snapshot, context);
}

}  // namespace corvane::expo
