#pragma once
// Which named parts of an exposition a scrape asks for, as the collect[] and exclude[] URL parameters say
// (the convention Prometheus users know from node_exporter): every part, only the named ones, or all but
// the named ones. What the names mean is the collectors' business.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace corvane::expo {

class PartSelection {
 public:
  enum class Mode { kAll, kOnly, kAllBut };

  // Every part.
  PartSelection() = default;
  PartSelection(Mode mode, std::vector<std::string> names) : mode_(mode), names_(std::move(names)) {}

  [[nodiscard]] bool Wants(std::string_view part) const;
  [[nodiscard]] bool All() const noexcept { return mode_ == Mode::kAll; }
  [[nodiscard]] Mode mode() const noexcept { return mode_; }
  [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  Mode mode_ = Mode::kAll;
  std::vector<std::string> names_;
};

// The names of the parameters, as written in errors.
inline constexpr std::string_view kCollectParameter = "collect[]";
inline constexpr std::string_view kExcludeParameter = "exclude[]";

// The selection of an undecoded URL query: every value of collect[] (or exclude[]), each key and value
// percent-decoded as a form is, so that "collect%5B%5D=cpu" counts as "collect[]=cpu". Other parameters
// are ignored. An error, in one line that names the problem, for both parameters at once or a malformed
// escape in one of their values.
Result<PartSelection> ParsePartSelection(std::string_view raw_query);

// Checks every name of `selection` against `configured`, the parts this exporter has, and `known`, every
// part it can have; the error, in one line, tells an unknown name from one that is not configured here and
// lists the configured ones.
MaybeError CheckPartSelection(const PartSelection& selection, std::span<const std::string_view> known,
                              std::span<const std::string_view> configured);

}  // namespace corvane::expo
