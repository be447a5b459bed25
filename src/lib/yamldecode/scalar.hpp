#pragma once
// How a scalar's tag and text resolve to a YAML type. Internal to yamldecode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::yamldecode::detail {

enum class ScalarType { kNull, kStr, kBool, kInt, kFloat, kOther };

// A resolved scalar. Only the member that belongs to `type` is meaningful.
struct ScalarValue {
  ScalarType type = ScalarType::kStr;
  std::string tag;                      // short form for messages: "!!int", "!!str", or an unknown tag as given
  bool boolean = false;                 // Bool
  std::optional<std::int64_t> integer;  // Int: empty when the integer does not fit 64 signed bits
  double real = 0;                      // Float, and Int as the nearest double
};

// Resolves a scalar as the parser reported it: tag "?" is a plain scalar, resolved by its text the way
// YAML 1.1 and the core schema agree (null words, truth words, integers with 0x/0o/0b/leading-0 prefixes
// and underscores, floats, .inf and .nan; anything else is a string); tag "!" (quoted or block scalar) is a
// string; the core tags !!str, !!int, !!float, !!bool and !!null demand text of that type; any other tag
// leaves the text as it is, typed by that tag. Text that its explicit tag rejects gives
// "cannot decode !!TYPE `VALUE` as a !!TAG".
Result<ScalarValue> ResolveScalar(std::string_view tag, std::string_view text);

// The value part of a type error: a blank and the text in backquotes, a text of 11 or more characters
// shortened to its first 7 followed by "...". Characters are UTF-8 code points, so no sequence is cut.
std::string ShowValue(std::string_view text);

}  // namespace corvane::yamldecode::detail
