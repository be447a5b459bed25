/*
 * Turns the raw query of a scrape into a PartSelection and answers whether a part belongs to it.
 * ParsePartSelection judges only the form of the query; CheckPartSelection compares the names with
 * the lists its caller supplies. Wants takes any string, so a misspelled name shows up only when
 * CheckPartSelection is run.
 */
#include "lib/expo/parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/text.hpp"

namespace corvane::expo {
namespace {

bool Contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// kAll would give the exclude name too, but a parsed selection of that mode has no names, so
// CheckPartSelection does not ask for it.
std::string_view ParameterName(PartSelection::Mode mode) {
  return mode == PartSelection::Mode::kOnly ? kCollectParameter : kExcludeParameter;
}

std::string ConfiguredList(std::span<const std::string_view> configured) {
  return configured.empty() ? std::string("none") : fmt::format("{}", fmt::join(configured, ", "));
}

}  // namespace

bool PartSelection::Wants(std::string_view part) const {
  if (mode_ == Mode::kAll) return true;
  const bool named = std::find(names_.begin(), names_.end(), part) != names_.end();
  // With kOnly this returns `named`, with kAllBut its opposite.
  return named == (mode_ == Mode::kOnly);
}

Result<PartSelection> ParsePartSelection(std::string_view raw_query) {
  std::vector<std::string> collect;
  std::vector<std::string> exclude;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Decoding comes after the splits at '&' and '=', so an encoded "%26" inside a value does not
    // end the pair.
    const std::optional<std::string> key = PercentDecode(pair.substr(0, eq), true);
    // A key that does not decode is skipped like a foreign parameter; only a bad value of the two
    // known keys is an error.
    if (!key || (*key != kCollectParameter && *key != kExcludeParameter)) continue;
    // A bare "collect[]" without "=" still adds a name, the empty one.
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> value = PercentDecode(raw_value, true);
    if (!value) return Error(fmt::format("{}: malformed percent escape in {}", *key, QuoteUtf8(raw_value)));
    (*key == kCollectParameter ? collect : exclude).push_back(std::move(*value));
  }
  if (!collect.empty() && !exclude.empty()) {
    return Error(fmt::format("{} and {} cannot be used together", kCollectParameter, kExcludeParameter));
  }
  if (!collect.empty()) return PartSelection(PartSelection::Mode::kOnly, std::move(collect));
  if (!exclude.empty()) return PartSelection(PartSelection::Mode::kAllBut, std::move(exclude));
  return PartSelection();
}

MaybeError CheckPartSelection(const PartSelection& selection, std::span<const std::string_view> known,
                              std::span<const std::string_view> configured) {
  for (const std::string& name : selection.names()) {
    if (Contains(configured, name)) continue;
    // `known` only chooses the wording: a name missing from `configured` is refused either way,
    // and the first such name ends the check.
    const std::string_view problem = Contains(known, name) ? "is not configured here" : "is not a known name";
    return Error(fmt::format("{}: {} {}; configured here: {}", ParameterName(selection.mode()), QuoteUtf8(name),
                             problem, ConfiguredList(configured)));
  }
  return std::nullopt;
}

}  // namespace corvane::expo
