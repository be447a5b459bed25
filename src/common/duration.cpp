/*
 * Converts between duration text and signed nanosecond counts. ParseDuration strips one optional
 * sign, then loops over number-and-unit groups: the digit readers eat from the front of one shared
 * view, the unit is looked up, and the scaled groups are summed as an unsigned magnitude. The sign
 * is applied last. FormatDuration goes the other way, splitting off the fraction before the larger
 * units.
 */
#include "common/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/text.hpp"

namespace corvane {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

std::optional<std::uint64_t> UnitNanos(std::string_view name) {
  for (const auto& unit : kUnits) {
    if (unit.name == name) return unit.nanos;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into `value`; reports overflow past 2^63 as failure.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps the multiplication from wrapping: the largest value let through, 922337203685477580,
    // becomes at most 9223372036854775809, one past 2^63, which the check below rejects.
    if (value > (kLimit - 1) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading digits as a fraction: value / scale; digits past the precision are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  value = 0;
  scale = 1;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed, so the caller finds the unit next; value and scale stop
    // together and keep their ratio.
    if (overflow) continue;
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

Error Invalid(std::string_view original) { return Error("time: invalid duration " + Quote(original)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view original) {
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too, while "00" fails for lack of a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return Invalid(original);

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return Invalid(original);
    std::uint64_t whole = 0;
    std::size_t before = s.size();
    if (!LeadingInt(s, whole)) return Invalid(original);
    bool had_whole = before != s.size();

    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      had_fraction = at != s.size();
    }
    if (!had_whole && !had_fraction) return Invalid(original);

    // The unit runs to the next digit or point, so "1h30m" splits after "h", and a space or inner
    // sign becomes part of an unknown unit name.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return Error("time: missing unit in duration " + Quote(original));
    std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    auto unit = UnitNanos(unit_name);
    if (!unit) {
      return Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(original));
    }
    if (whole > kLimit / *unit) return Invalid(original);
    whole *= *unit;
    if (had_fraction) {
      // For "1.5h" the fraction is 5 and the scale 10, so 1.8e12 is added to the 3.6e12 of the
      // whole hour; the cast drops parts of a nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
      if (whole > kLimit) return Invalid(original);
    }
    total += whole;
    if (total > kLimit) return Invalid(original);
  }
  // A negative total may reach 2^63, the magnitude of the smallest int64, so it returns before the
  // stricter positive limit.
  if (negative) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return Invalid(original);
  return Duration{static_cast<std::int64_t>(total)};
}

namespace {

// Appends v / 10^precision with trailing zeros (and a bare point) removed.
void AppendFraction(std::string& out, std::uint64_t& v, int precision) {
  std::string digits;
  bool printing = false;
  // Takes digits from the low end and leaves the integer part in v: 1500 with precision 3 appends
  // ".5" and leaves 1.
  for (int i = 0; i < precision; ++i) {
    auto digit = v % 10;
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printing) out += "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  // Negating after the cast is defined even for the smallest int64, giving 2^63.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string sign = n < 0 ? "-" : "";
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string out;
    std::string unit;
    int precision = 0;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      unit = "\xC2\xB5s";
      precision = 3;
    } else {
      unit = "ms";
      precision = 6;
    }
    std::string fraction;
    AppendFraction(fraction, u, precision);
    return sign + std::to_string(u) + fraction + unit;
  }
  std::string fraction;
  // Must run before u is read, since it cuts u to whole seconds: 90500000000 leaves 90 and ".5",
  // which ends as "1m30.5s".
  AppendFraction(fraction, u, 9);
  std::string out = std::to_string(u % 60) + fraction + "s";
  u /= 60;
  if (u > 0) {
    out = std::to_string(u % 60) + "m" + out;
    u /= 60;
    if (u > 0) out = std::to_string(u) + "h" + out;
  }
  return sign + out;
}

}  // namespace corvane
