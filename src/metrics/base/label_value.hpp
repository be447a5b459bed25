#pragma once
// Label values taken from outside the process (domain descriptions, what a guest agent says): valid UTF-8
// and of a bounded length, whatever they were.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metrics {

// The longest label value kept, in bytes; a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxLabelValueBytes = 1024;

// A text as a label value: each byte that is not part of well-formed UTF-8 becomes U+FFFD, and the result
// is cut to kMaxLabelValueBytes at a character boundary.
std::string ToLabelValue(std::string_view text);

// The label values of one sample after `host` and `vm`, in the order of its family's label names.
using LabelValues = std::vector<std::string>;

}  // namespace corvane::metrics
