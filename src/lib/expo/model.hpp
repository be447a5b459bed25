#pragma once
// The metric model that a gather works on: descriptors, constant samples, the sinks they travel
// through and the collector interface. Every object here is validated when it is built and immutable
// afterwards, so a gather and the encoders never meet a malformed name, label or value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "lib/expo/parts.hpp"

namespace corvane::expo {

// The type of a family; all samples of one family share it.
enum class Kind : std::uint8_t { kCounter, kGauge, kUntyped };

// The word that the text format writes for a kind: "counter", "gauge" or "untyped".
std::string_view KindName(Kind kind);

// A family's declaration: fully qualified name, help text and ordered label names (no constant labels).
class Desc {
 public:
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& help() const noexcept { return help_; }
  [[nodiscard]] const std::vector<std::string>& label_names() const noexcept { return label_names_; }
  // Positions into label_names() in byte-wise order of the names: the order in which labels are written.
  [[nodiscard]] const std::vector<std::size_t>& label_order() const noexcept { return label_order_; }

 private:
  Desc(std::string name, std::string help, std::vector<std::string> label_names);
  friend Result<std::shared_ptr<const Desc>> NewDesc(std::string name, std::string help,
                                                     std::vector<std::string> label_names);

  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  std::vector<std::size_t> label_order_;
};

// Builds a descriptor. The name must match [a-zA-Z_:][a-zA-Z0-9_:]*, each label name
// [a-zA-Z_][a-zA-Z0-9_]* without the reserved "__" prefix and without repeats, and the help text must be
// valid UTF-8; otherwise the error says which part is wrong.
Result<std::shared_ptr<const Desc>> NewDesc(std::string name, std::string help, std::vector<std::string> label_names);

// Label values checked once and shared: a source that sends the same values at every gather builds them
// once, and every sample made of them holds them without a copy or a second check.
class SharedLabelValues {
 public:
  [[nodiscard]] const std::vector<std::string>& values() const noexcept { return *values_; }

 private:
  explicit SharedLabelValues(std::shared_ptr<const std::vector<std::string>> values) : values_(std::move(values)) {}
  friend Result<SharedLabelValues> NewSharedLabelValues(std::vector<std::string> values);

  std::shared_ptr<const std::vector<std::string>> values_;
};

// Refused when a value is not valid UTF-8.
Result<SharedLabelValues> NewSharedLabelValues(std::vector<std::string> values);

// One constant sample: a descriptor, a kind, a value and the label values in the descriptor's order.
// It carries no timestamp.
class Sample {
 public:
  [[nodiscard]] const Desc& desc() const noexcept { return *desc_; }
  [[nodiscard]] const std::shared_ptr<const Desc>& shared_desc() const noexcept { return desc_; }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] double value() const noexcept { return value_; }
  [[nodiscard]] const std::vector<std::string>& label_values() const noexcept {
    return shared_label_values_ ? shared_label_values_->values() : label_values_;
  }

 private:
  Sample(std::shared_ptr<const Desc> desc, Kind kind, double value, std::vector<std::string> label_values);
  Sample(std::shared_ptr<const Desc> desc, Kind kind, double value, SharedLabelValues label_values);
  friend Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                                       std::vector<std::string> label_values);
  friend Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                                       SharedLabelValues label_values);

  std::shared_ptr<const Desc> desc_;
  Kind kind_;
  double value_;
  std::vector<std::string> label_values_;
  std::optional<SharedLabelValues> shared_label_values_;  // when set, the values instead of label_values_
};

// Builds a sample. Refused when `desc` is empty, when the number of label values differs from the number
// of label names, or when a label value is not valid UTF-8.
Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                              std::vector<std::string> label_values);
// The same with values checked before: refused only for an empty `desc` or a count of values that differs.
Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                              SharedLabelValues label_values);

// Where a collector sends its samples during a gather.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Send(Sample sample) = 0;
};

// Where a collector announces, at registration, the descriptors of the families it may emit.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(std::shared_ptr<const Desc> desc) = 0;
};

// What one gather hands down to every collector beside the sink.
struct GatherContext {
  // When set, collectors stop waiting for slow sources at this moment and send what they have, so that
  // the answer reaches a scraper before its own time-out. None: no bound.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The parts the scrape asks for; collectors that have named parts send only those.
  PartSelection parts{};
};

// Anything that sends samples when collected: the collecting half of a Collector, and what the exporter's
// own sources (exporter::Metric) are.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Sends this gather's samples and returns. Gathers that overlap call it on several threads at once.
  virtual void Collect(SampleSink& sink) const = 0;
  // Collect within a gather's context. Sources that wait on something slow override it to stop waiting at
  // the context's deadline; the others need not, and are collected as they are.
  virtual void CollectWithin(SampleSink& sink, const GatherContext& /*context*/) const { Collect(sink); }
};

// A source of samples for a metrics registry.
class Collector : public SampleSource {
 public:
  // Announces the families this collector may emit. Announcing none makes it an unchecked collector,
  // which registration always accepts.
  virtual void Describe(DescSink& sink) const = 0;
};

}  // namespace corvane::expo
