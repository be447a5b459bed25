/*
 * Turns flag text into a 64-bit integer or a truth value, or into an error that quotes the text.
 * Integers take two stages: ReadDecimal checks the whole text and reduces it to a sign, digits and
 * a power of ten, then ParseInteger converts the digits left of the decimal point. Counting those
 * digits first settles the size before anything is converted.
 */
#include "lib/flags/values.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace corvane::flags {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Cuts the leading digits off s in place and returns them, possibly none, as a view into the same
// text.
std::string_view TakeDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// A number as sign, significant digits and a power of ten: value = digits * 10^exponent.
struct Decimal {
  bool negative = false;
  // Without leading zeros once ReadDecimal is done; empty means zero.
  std::string digits;
  std::int64_t exponent = 0;
};

// Exponents beyond this bound make any value of a sane length either zero or out of range, so larger
// ones are clamped rather than overflowing.
constexpr std::int64_t kExponentBound = std::int64_t{1} << 40;

std::int64_t ReadExponent(std::string_view digits, bool negative) {
  std::int64_t value = 0;
  for (char c : digits) {
    // The clamp at each step keeps value at 2^40 or less, so value * 10 + 9 cannot overflow.
    value = std::min(kExponentBound, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

std::optional<Decimal> ReadDecimal(std::string_view s) {
  Decimal number;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    number.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string_view whole = TakeDigits(s);
  std::string_view fraction;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    fraction = TakeDigits(s);
  }
  // One side of the point is enough: "5." and ".5" are numbers, "." is not.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    bool negative_exponent = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative_exponent = s.front() == '-';
      s.remove_prefix(1);
    }
    std::string_view exponent = TakeDigits(s);
    if (exponent.empty()) return std::nullopt;
    number.exponent = ReadExponent(exponent, negative_exponent);
  }
  if (!s.empty()) return std::nullopt;
  number.digits = std::string(whole) + std::string(fraction);
  // Joining the fraction to the whole part moves the point right by its length: "12.5e1" becomes
  // digits 125 with exponent 1 - 1 = 0.
  number.exponent -= static_cast<std::int64_t>(fraction.size());
  // For all zeros the search gives npos, and the erase empties the string.
  number.digits.erase(0, number.digits.find_first_not_of('0'));
  return number;
}

}  // namespace

Result<std::int64_t> ParseInteger(std::string_view text) {
  auto number = ReadDecimal(text);
  if (!number) return Error("invalid integer " + Quote(text));
  const auto digit_count = static_cast<std::int64_t>(number->digits.size());
  // The count of digits left of the point: "2.9" has 2 - 1 = 1, and "0.05" has 1 - 2 = -1, which
  // truncates to zero. The test for empty digits is needed as well, or "0e30" would look like a
  // 30-digit number.
  const std::int64_t whole_digits = digit_count + number->exponent;
  if (number->digits.empty() || whole_digits <= 0) return std::int64_t{0};

  // 19 digits always fit an unsigned 64-bit value, and int64 has no 20-digit values.
  auto out_of_range = [&] { return Error("integer " + Quote(text) + " is out of range"); };
  if (whole_digits > 19) return out_of_range();
  // A negative exponent cuts digits here and a positive one adds zeros below: "2.9" gives "2",
  // "1e3" gives "1" and then "1000".
  std::string whole = number->digits.substr(0, static_cast<std::size_t>(std::min(whole_digits, digit_count)));
  whole.append(static_cast<std::size_t>(std::max<std::int64_t>(0, number->exponent)), '0');

  std::uint64_t magnitude = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (number->negative ? 1 : 0)) return out_of_range();
  // Subtracting as unsigned also covers the lowest int64, whose magnitude is kMax + 1 and has no
  // positive int64 to negate.
  if (number->negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> ParseTruth(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Error("invalid truth value " + Quote(text));
}

}  // namespace corvane::flags
