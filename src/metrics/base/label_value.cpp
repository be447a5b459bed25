/*
 * Makes outside text fit for a label by copying it character by character, replacing bytes that do
 * not decode and stopping at the size limit.
 */
#include "metrics/base/label_value.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvane::metrics {

std::string ToLabelValue(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string value;
  value.reserve(std::min(text.size(), kMaxLabelValueBytes));
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::string_view character = text.substr(i, 1);
    std::size_t step = 1;
    if (byte >= 0x80) {
      const CodePoint cp = DecodeUtf8(text.substr(i));
      if (cp.length == 0) {
        // step stays 1, so decoding resumes at the very next byte.
        character = kReplacement;
      } else {
        character = text.substr(i, cp.length);
        step = cp.length;
      }
    }
    // With 1023 bytes kept, a two-byte character would make 1025, so copying ends there.
    if (value.size() + character.size() > kMaxLabelValueBytes) break;
    value += character;
    i += step;
  }
  return value;
}

}  // namespace corvane::metrics
