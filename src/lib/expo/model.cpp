/*
 * Checks the pieces of a metric and builds the immutable objects made of them. The New functions
 * run the checks of the unnamed namespace first and reach a private constructor only when no error
 * comes back, so the constructors check nothing themselves. A descriptor has to exist before a
 * sample, whose label values are counted against its label names. Values shared between samples
 * have their UTF-8 checked once, in NewSharedLabelValues, and only their count for each sample.
 */
#include "lib/expo/model.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/text.hpp"

namespace corvane::expo {
namespace {

// Compares ranges instead of calling std::isalpha, so the locale has no say and a byte above 0x7F
// is simply not a letter.
bool IsLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool IsValidMetricName(std::string_view name) noexcept {
  // The empty test must stay first, as name[0] of an empty view is undefined. Digits are allowed
  // only after the first character: "http_2xx" passes, "2xx" does not.
  if (name.empty() || !(IsLetter(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsLetter(c) || IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) noexcept {
  // A label name may hold no colon, so "a:b" passes as a metric name and fails here.
  if (name.empty() || !IsLetter(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsLetter(c) || IsDigit(c); });
}

MaybeError CheckDesc(const std::string& name, const std::string& help, const std::vector<std::string>& labels) {
  if (!IsValidMetricName(name)) return Error(fmt::format("{} is not a valid metric name", QuoteUtf8(name)));
  if (!IsValidUtf8(help)) return Error(fmt::format("help text of metric {} is not valid UTF-8", QuoteUtf8(name)));
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!IsValidLabelName(*it)) {
      return Error(fmt::format("{} is not a valid label name for metric {}", QuoteUtf8(*it), QuoteUtf8(name)));
    }
    // Searches only the names before `it`; std::find returns `it` when none matches. For {"a",
    // "b", "a"} the third name finds the first one and is refused.
    if (std::find(labels.begin(), it, *it) != it) {
      return Error(fmt::format("duplicate label name {} for metric {}", QuoteUtf8(*it), QuoteUtf8(name)));
    }
  }
  return std::nullopt;
}

MaybeError CheckCount(const Desc* desc, const std::vector<std::string>& label_values) {
  if (desc == nullptr) return Error("sample without a descriptor");
  if (label_values.size() != desc->label_names().size()) {
    return Error(fmt::format("inconsistent label cardinality for metric {}: expected {} label values but got {}",
                             QuoteUtf8(desc->name()), desc->label_names().size(), label_values.size()));
  }
  return std::nullopt;
}

// With `desc`, the error names the label and the metric.
MaybeError CheckUtf8(const std::vector<std::string>& label_values, const Desc* desc = nullptr) {
  for (std::size_t i = 0; i < label_values.size(); ++i) {
    if (IsValidUtf8(label_values[i])) continue;
    if (desc == nullptr) return Error(fmt::format("label value {} is not valid UTF-8", QuoteUtf8(label_values[i])));
    // Indexing label_names() with `i` is in range only because NewConstSample runs CheckCount
    // before it passes a descriptor here.
    return Error(fmt::format("label value {} of label {} of metric {} is not valid UTF-8", QuoteUtf8(label_values[i]),
                             QuoteUtf8(desc->label_names()[i]), QuoteUtf8(desc->name())));
  }
  return std::nullopt;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter: return "counter";
    case Kind::kGauge: return "gauge";
    case Kind::kUntyped: break;
  }
  // Outside the switch, so that a value that is none of the enumerators also gets a word.
  return "untyped";
}

// label_order_ takes its size from the member label_names_, since the parameter has been moved
// from by then; this needs label_names_ to be declared before label_order_.
Desc::Desc(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      label_order_(label_names_.size()) {
  // Sorts positions and leaves the names in place, because label values are matched to names by
  // position. For {"zone", "app"} the order becomes {1, 0}.
  std::iota(label_order_.begin(), label_order_.end(), std::size_t{0});
  std::sort(label_order_.begin(), label_order_.end(),
            [this](std::size_t a, std::size_t b) { return label_names_[a] < label_names_[b]; });
}

Result<std::shared_ptr<const Desc>> NewDesc(std::string name, std::string help, std::vector<std::string> label_names) {
  if (auto err = CheckDesc(name, help, label_names)) return *std::move(err);
  // std::make_shared could not reach the private constructor; this function can, as a friend.
  return std::shared_ptr<const Desc>(new Desc(std::move(name), std::move(help), std::move(label_names)));
}

Sample::Sample(std::shared_ptr<const Desc> desc, Kind kind, double value, std::vector<std::string> label_values)
    : desc_(std::move(desc)), kind_(kind), value_(value), label_values_(std::move(label_values)) {}

// label_values_ stays empty here; label_values() returns the shared list because the optional is
// set.
Sample::Sample(std::shared_ptr<const Desc> desc, Kind kind, double value, SharedLabelValues label_values)
    : desc_(std::move(desc)), kind_(kind), value_(value), shared_label_values_(std::move(label_values)) {}

Result<SharedLabelValues> NewSharedLabelValues(std::vector<std::string> values) {
  if (auto err = CheckUtf8(values)) return *std::move(err);
  return SharedLabelValues(std::make_shared<const std::vector<std::string>>(std::move(values)));
}

Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                              std::vector<std::string> label_values) {
  // The count goes first: it also refuses an empty `desc`, which the UTF-8 check would take as a
  // call without a descriptor.
  if (auto err = CheckCount(desc.get(), label_values)) return *std::move(err);
  if (auto err = CheckUtf8(label_values, desc.get())) return *std::move(err);
  return Sample(std::move(desc), kind, value, std::move(label_values));
}

Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                              SharedLabelValues label_values) {
  if (auto err = CheckCount(desc.get(), label_values.values())) return *std::move(err);
  return Sample(std::move(desc), kind, value, std::move(label_values));
}

}  // namespace corvane::expo
