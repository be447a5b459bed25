#pragma once
// Gathering: running collectors and turning their samples into ordered families.

#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "lib/expo/model.hpp"

namespace corvane::expo {

// The samples of one name in one gather.
struct Family {
  std::shared_ptr<const Desc> desc;  // descriptor of the family's first sample: its name and help text
  Kind kind = Kind::kUntyped;        // kind of the family's first sample
  std::vector<Sample> samples;       // ordered by label values, label by label in label-name order
};

// What a gather produced: families ordered by name (none of them empty), and the errors recorded while
// gathering, in the order they arose. Samples that caused an error are not in the families.
struct Gathered {
  std::vector<Family> families;
  std::vector<Error> errors;
};

// Anything that can be gathered from.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Gathers with no deadline.
  [[nodiscard]] Gathered Gather() const { return Gather(GatherContext{}); }
  // Gathers, handing `context` to every collector.
  [[nodiscard]] virtual Gathered Gather(const GatherContext& context) const = 0;
};

// Runs each collector in turn on the calling thread and groups what they send:
// - a family takes its help text and kind from its first sample; a later sample whose help text or kind
//   differs is dropped with an error;
// - of samples with equal name, label names and label values the first is kept and each later one is
//   dropped with an error saying it "was collected before with the same name and label values";
// - a collector that throws records an error; what it sent before is kept.
// Each collector is collected within `context`.
Gathered GatherFrom(std::span<const std::shared_ptr<const Collector>> collectors, const GatherContext& context = {});

}  // namespace corvane::expo
