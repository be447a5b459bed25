#pragma once
// Value parsers for the flag kinds that need more than taking the text unchanged. Their errors quote
// the value, since they appear unchanged in the parser's error line.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace corvane::flags {

// Reads a decimal number, with optional sign, fraction and exponent ("2.9", "1e3", "-7"), and truncates
// it toward zero. The truncation is exact: no rounding through a binary floating-point value happens.
// Errors: `invalid integer "TEXT"` and `integer "TEXT" is out of range`.
Result<std::int64_t> ParseInteger(std::string_view text);

// Reads "true" or "false". Error: `invalid truth value "TEXT"`.
Result<bool> ParseTruth(std::string_view text);

}  // namespace corvane::flags
