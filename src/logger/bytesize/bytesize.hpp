#pragma once
// Human-readable byte sizes, the syntax of the log file's size limit.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace corvane::logger {

// Parses a decimal number (commas ignored, optional fraction) followed by an optional unit, with optional
// white space between and after: "10MB" is 10000000, "10MiB" 10485760, "1.5 KiB" 1536, "1,000" 1000.
// Units, in any case: b; k kb m mb g gb t tb p pb e eb (powers of 1000); ki kib mi mib gi gib ti tib pi pib
// ei eib (powers of 1024). A fractional byte count is cut toward zero.
// Errors: the number's own ("parsing number ...") for a missing or malformed number, "unhandled size name: X"
// with the trimmed, lower-cased unit, and "too large: TEXT" for 2^64 bytes or more.
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace corvane::logger
