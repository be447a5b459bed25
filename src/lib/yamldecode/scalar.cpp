/*
 * Decides which YAML type a scalar has from its tag and its text. A plain scalar goes to
 * ResolvePlain, which tries the fixed words first, then integers, then floats, and settles on a
 * string. An explicit core tag goes to ResolveCoreTag, which for the null, truth and number tags
 * resolves the text in the same way and then compares the outcome with the tag. The result carries
 * the type, a tag for messages and the converted value, but not the text. Only a mismatch with a
 * core tag gives an error.
 */
#include "lib/yamldecode/scalar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace corvane::yamldecode::detail {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The empty text counts as null, which also keeps it away from the look at the first character in
// ResolvePlain.
constexpr std::array<std::string_view, 5> kNullWords{"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 11> kTrueWords{"y",    "Y",    "yes", "Yes", "YES", "true",
                                                      "True", "TRUE", "on",  "On",  "ON"};
constexpr std::array<std::string_view, 11> kFalseWords{"n",     "N",     "no",  "No",  "NO", "false",
                                                       "False", "FALSE", "off", "Off", "OFF"};
constexpr std::array<std::string_view, 6> kPositiveInfinity{".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
constexpr std::array<std::string_view, 3> kNegativeInfinity{"-.inf", "-.Inf", "-.INF"};
constexpr std::array<std::string_view, 3> kNotANumber{".nan", ".NaN", ".NAN"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

ScalarValue Typed(ScalarType type, std::string_view short_tag) {
  ScalarValue value;
  value.type = type;
  value.tag = std::string(short_tag);
  return value;
}

ScalarValue Float(double real) {
  ScalarValue value = Typed(ScalarType::kFloat, "!!float");
  value.real = real;
  return value;
}

// An integer's sign and magnitude, before it is known whether it fits 64 signed bits.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Optional sign, then a decimal number, or 0x / 0o / 0b / a leading 0 (octal) and digits of that base.
std::optional<Integer> ParseInteger(std::string_view s) {
  // Strips the sign and the base prefix, then requires from_chars to use up the rest. `0x1F` gives
  // 31, `010` is octal 8 and a lone `0` stays decimal. `08` is refused because 8 is no octal
  // digit, after which ResolveFloat reads it as 8.0.
  Integer out;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s.front() == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  if (s.empty()) return std::nullopt;
  const char* end = s.data() + s.size();
  // The magnitude is unsigned, so from_chars refuses a second sign, as in `+-5`; a magnitude of
  // 2^64 or more fails as out of range.
  auto [ptr, ec] = std::from_chars(s.data(), end, out.magnitude, base);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return out;
}

// Integers that fit 64 signed bits, and positive ones up to 2^64-1 (still integers, only too large).
std::optional<ScalarValue> ResolveInteger(std::string_view digits) {
  auto parsed = ParseInteger(digits);
  if (!parsed) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ScalarValue value = Typed(ScalarType::kInt, "!!int");
  // Set even when `integer` stays empty, as for 9223372036854775808, so that ResolveCoreTag can
  // still make a float of it.
  value.real = static_cast<double>(parsed->magnitude) * (parsed->negative ? -1 : 1);
  if (parsed->negative) {
    // Negative integers reach one further than positive ones, down to -2^63. Anything lower is
    // left to ResolveFloat.
    if (parsed->magnitude > kMax + 1) return std::nullopt;
    // 2^63 has no signed 64-bit counterpart to negate, so the lowest value is given directly.
    value.integer = parsed->magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(parsed->magnitude);
  } else if (parsed->magnitude <= kMax) {
    value.integer = static_cast<std::int64_t>(parsed->magnitude);
  }
  return value;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A full stop needs a digit on at least one side: `.5` and `5.` pass, `.` does not.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A float in range; text beyond the range of a double stays a string.
std::optional<ScalarValue> ResolveFloat(std::string_view s) {
  // Needed before from_chars, which would also take `-inf` and `-nan`; here those are strings.
  if (!LooksLikeFloat(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double real = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, real);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return Float(real);
}

ScalarValue ResolvePlain(std::string_view text) {
  if (OneOf(kNullWords, text)) return Typed(ScalarType::kNull, "!!null");
  if (OneOf(kTrueWords, text) || OneOf(kFalseWords, text)) {
    ScalarValue value = Typed(ScalarType::kBool, "!!bool");
    value.boolean = OneOf(kTrueWords, text);
    return value;
  }
  if (OneOf(kPositiveInfinity, text)) return Float(std::numeric_limits<double>::infinity());
  if (OneOf(kNegativeInfinity, text)) return Float(-std::numeric_limits<double>::infinity());
  if (OneOf(kNotANumber, text)) return Float(std::numeric_limits<double>::quiet_NaN());
  const char first = text.front();
  // The number forms below start with one of these characters, so other text is a string without
  // further work. `_1` is a string too, as its underscore comes first.
  if (!(IsDigit(first) || first == '+' || first == '-' || first == '.')) return Typed(ScalarType::kStr, "!!str");

  // Underscores group digits ("1_000_000") and carry no meaning.
  std::string plain(text);
  plain.erase(std::remove(plain.begin(), plain.end(), '_'), plain.end());
  // Integers come first because a decimal one also matches the float pattern.
  // `18446744073709551616` (2^64) fails here and becomes a float.
  if (auto integer = ResolveInteger(plain)) return *integer;
  if (auto real = ResolveFloat(plain)) return *real;
  return Typed(ScalarType::kStr, "!!str");
}

// Names the type the text resolved to, then the one the tag asked for: "cannot decode !!str `abc`
// as a !!int".
Error CannotDecode(const ScalarValue& found, std::string_view text, std::string_view tag) {
  return Error(fmt::format("cannot decode {}{} as a {}", found.tag, ShowValue(text), tag));
}

// An explicit core tag: the text must resolve to that type (an integer is also a float).
Result<ScalarValue> ResolveCoreTag(std::string_view name, std::string_view text) {
  const std::string short_tag = "!!" + std::string(name);
  if (name == "str") return Typed(ScalarType::kStr, short_tag);
  if (name != "int" && name != "float" && name != "bool" && name != "null") {
    return Typed(ScalarType::kOther, short_tag);
  }
  const ScalarValue plain = ResolvePlain(text);
  // `!!float 3` becomes 3.0 and is tagged !!float; the reverse, `!!int 3.0`, is an error.
  if (name == "float" && plain.type == ScalarType::kInt) return Float(plain.real);
  const bool fits =
      (name == "int" && plain.type == ScalarType::kInt) || (name == "float" && plain.type == ScalarType::kFloat) ||
      (name == "bool" && plain.type == ScalarType::kBool) || (name == "null" && plain.type == ScalarType::kNull);
  if (!fits) return CannotDecode(plain, text, short_tag);
  return plain;
}

}  // namespace

Result<ScalarValue> ResolveScalar(std::string_view tag, std::string_view text) {
  if (tag == "?") return ResolvePlain(text);
  if (tag == "!") return Typed(ScalarType::kStr, "!!str");
  if (tag.starts_with(kCoreTagPrefix)) return ResolveCoreTag(tag.substr(kCoreTagPrefix.size()), text);
  return Typed(ScalarType::kOther, tag);
}

std::string ShowValue(std::string_view text) {
  constexpr std::size_t kLongest = 10;
  constexpr std::size_t kKept = 7;
  std::size_t count = 0;
  std::size_t cut = text.size();
  // One pass counts the code points and notes the byte where the eighth starts. Eleven letters of
  // two bytes each give cut = 14, so seven whole letters are shown.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_code_point = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!starts_code_point) continue;
    if (count == kKept) cut = i;
    ++count;
  }
  if (count <= kLongest) return fmt::format(" `{}`", text);
  return fmt::format(" `{}...`", text.substr(0, cut));
}

}  // namespace corvane::yamldecode::detail
