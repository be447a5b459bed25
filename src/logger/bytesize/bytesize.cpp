/*
 * Reads a byte size by splitting the text at the end of its leading run of digits, full stops and
 * commas. The run goes, without its commas, to ParseNumber; the rest is trimmed, lower-cased and
 * looked up in a table of factors. The product is computed as a double, checked against 2^64 and
 * cut to an integer. The number is parsed before the unit is looked up, so a text wrong in both
 * reports the number.
 */
#include "logger/bytesize/bytesize.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "common/text.hpp"

namespace corvane::logger {
namespace {

struct Unit {
  std::string_view name;
  double bytes;
};

constexpr double kKilo = 1e3;
constexpr double kKibi = 1024.0;

// Names are in lower case because ParseByteSize lowers the unit before the search. The empty name
// serves a number without a unit. A double holds each of these factors exactly.
constexpr std::array<Unit, 26> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", 0x1p40},
    {"tib", 0x1p40},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", 0x1p50},
    {"pib", 0x1p50},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", 0x1p60},
    {"eib", 0x1p60},
}};

// First and last code point of each run of Unicode decimal digits (category Nd) outside ASCII. Such digits
// belong to the number's text, which then fails to parse as a number instead of reading as a unit.
constexpr std::array<std::pair<char32_t, char32_t>, 63> kOtherDigits{{
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},
    {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},
    {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},   {0x1810, 0x1819},
    {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},
    {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9},
    {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959},
    {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
}};

// Unicode white space outside ASCII, trimmed around the unit like blanks and tabs.
constexpr std::array<std::pair<char32_t, char32_t>, 7> kOtherSpaces{{
    {0x85, 0x85},
    {0xA0, 0xA0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
}};
constexpr char32_t kIdeographicSpace = 0x3000;

template <std::size_t N>
bool InRanges(char32_t cp, const std::array<std::pair<char32_t, char32_t>, N>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [cp](const auto& r) { return r.first <= cp && cp <= r.second; });
}

bool IsAsciiDigit(char32_t cp) { return cp >= '0' && cp <= '9'; }

bool IsSpace(char32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == kIdeographicSpace || InRanges(cp, kOtherSpaces);
}

// Length in bytes of the leading run of digits (of any script), full stops and commas.
std::size_t NumberRunLength(std::string_view text) {
  // Starts at the first byte without skipping blanks or signs: "1.5 KiB" gives 3, while " 10MB"
  // and "-5" give 0 and so an empty number, which ParseNumber refuses.
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint cp = DecodeUtf8(text.substr(at));
    const bool in_run = cp.length > 0 && (IsAsciiDigit(cp.value) || cp.value == '.' || cp.value == ',' ||
                                          InRanges(cp.value, kOtherDigits));
    if (!in_run) break;
    at += cp.length;
  }
  return at;
}

// Walks forward once, noting where the first character that is not white space starts and where
// the last one ends. Inner blanks stay, so "k b" matches no unit; a text of white space alone
// gives an empty view, the unit of a bare number.
std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t at = 0; at < s.size();) {
    const CodePoint cp = DecodeUtf8(s.substr(at));
    // When DecodeUtf8 gives length zero, one byte is stepped over and counted as text, so the loop
    // still moves on and the byte stays in the unit.
    const std::size_t length = cp.length > 0 ? cp.length : 1;
    if (cp.length == 0 || !IsSpace(cp.value)) {
      if (begin == std::string_view::npos) begin = at;
      end = at + length;
    }
    at += length;
  }
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal number with an optional fraction and no sign or exponent ("10", "1.5", ".5", "2.").
Result<double> ParseNumber(const std::string& digits) {
  const char* end = digits.data() + digits.size();
  double value = 0;
  auto [stop, ec] = std::from_chars(digits.data(), end, value, std::chars_format::fixed);
  // Leftover text counts as bad syntax: "1.2.3" stops after "1.2". An empty text is an invalid
  // argument.
  if (ec == std::errc::invalid_argument || stop != end) {
    return Error(fmt::format("parsing number {}: invalid syntax", Quote(digits)));
  }
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is no fault: any amount below one byte is cut to zero anyway.
    const std::string_view whole = std::string_view(digits).substr(0, digits.find('.'));
    // Nothing but zeros before the full stop means the value was too small, so "0." followed by
    // 400 zeros and a 1 gives 0; a 1 followed by 400 zeros is an error.
    if (whole.find_first_not_of('0') == std::string_view::npos) return 0.0;
    return Error(fmt::format("parsing number {}: value out of range", Quote(digits)));
  }
  return value;
}

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  const std::size_t run = NumberRunLength(text);
  std::string digits(text.substr(0, run));
  // Commas are dropped wherever they stand, so "1,000" and "10,00" are both 1000.
  std::erase(digits, ',');

  Result<double> number = ParseNumber(digits);
  if (!number) return number.error();

  const std::string unit = AsciiLower(TrimSpace(text.substr(run)));
  const auto* found = std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) { return u.name == unit; });
  if (found == kUnits.end()) return Error(fmt::format("unhandled size name: {}", unit));

  const double bytes = *number * found->bytes;
  // Tested before the cast, since converting a double of 2^64 or more to std::uint64_t is
  // undefined. "16EiB" is exactly 2^64 and is refused. No lower bound is needed, because a minus
  // sign cannot get into the number.
  if (bytes >= 0x1p64) return Error(fmt::format("too large: {}", text));
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace corvane::logger
