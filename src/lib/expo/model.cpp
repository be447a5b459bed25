#include "lib/expo/model.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/duration.hpp"

namespace corvane::expo {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte narrows for a few leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Quotes like Quote, but writes each byte that is not part of well-formed UTF-8 as \xNN, so that a
// message about such a text is valid UTF-8 itself.
std::string QuoteBytes(std::string_view text) {
  std::string out = "\"";
  const auto append_run = [&](std::string_view run) {
    const auto quoted = Quote(run);
    out.append(quoted, 1, quoted.size() - 2);
  };
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto length = Utf8SequenceLength(text.substr(i)); length > 0) {
      i += length;
      continue;
    }
    append_run(text.substr(run_start, i - run_start));
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    run_start = ++i;
  }
  append_run(text.substr(run_start));
  return out + '"';
}

bool IsLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool IsValidMetricName(std::string_view name) noexcept {
  if (name.empty() || !(IsLetter(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsLetter(c) || IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) noexcept {
  if (name.empty() || !IsLetter(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsLetter(c) || IsDigit(c); });
}

MaybeError CheckDesc(const std::string& name, const std::string& help, const std::vector<std::string>& labels) {
  if (!IsValidMetricName(name)) return Error(fmt::format("{} is not a valid metric name", QuoteBytes(name)));
  if (!IsValidUtf8(help)) return Error(fmt::format("help text of metric {} is not valid UTF-8", QuoteBytes(name)));
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!IsValidLabelName(*it)) {
      return Error(fmt::format("{} is not a valid label name for metric {}", QuoteBytes(*it), QuoteBytes(name)));
    }
    if (std::find(labels.begin(), it, *it) != it) {
      return Error(fmt::format("duplicate label name {} for metric {}", QuoteBytes(*it), QuoteBytes(name)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Counter:
      return "counter";
    case Kind::Gauge:
      return "gauge";
    case Kind::Untyped:
      break;
  }
  return "untyped";
}

Desc::Desc(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)),
      label_order_(label_names_.size()) {
  std::iota(label_order_.begin(), label_order_.end(), std::size_t{0});
  std::sort(label_order_.begin(), label_order_.end(),
            [this](std::size_t a, std::size_t b) { return label_names_[a] < label_names_[b]; });
}

Result<std::shared_ptr<const Desc>> NewDesc(std::string name, std::string help, std::vector<std::string> label_names) {
  if (auto err = CheckDesc(name, help, label_names)) return *std::move(err);
  return std::shared_ptr<const Desc>(new Desc(std::move(name), std::move(help), std::move(label_names)));
}

Sample::Sample(std::shared_ptr<const Desc> desc, Kind kind, double value, std::vector<std::string> label_values)
    : desc_(std::move(desc)), kind_(kind), value_(value), label_values_(std::move(label_values)) {}

Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind, double value,
                              std::vector<std::string> label_values) {
  if (!desc) return Error("sample without a descriptor");
  const auto& names = desc->label_names();
  if (label_values.size() != names.size()) {
    return Error(fmt::format("inconsistent label cardinality for metric {}: expected {} label values but got {}",
                             QuoteBytes(desc->name()), names.size(), label_values.size()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!IsValidUtf8(label_values[i])) {
      return Error(fmt::format("label value {} of label {} of metric {} is not valid UTF-8",
                               QuoteBytes(label_values[i]), QuoteBytes(names[i]), QuoteBytes(desc->name())));
    }
  }
  return Sample(std::move(desc), kind, value, std::move(label_values));
}

bool IsValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Label values are mostly ASCII: those bytes need no sequence decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace corvane::expo
