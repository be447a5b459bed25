#include "lib/expo/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::expo {
namespace {

// Whether any of the eight bytes of `word` equals `byte` (the classic zero-byte test on word ^ byte).
constexpr bool HasByte(std::uint64_t word, unsigned char byte) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t x = word ^ (kOnes * byte);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// The position of the first byte at or after `from` that AppendEscaped writes as an escape, or the size of
// `text`. Label values and help texts are long runs of plain bytes: they are skipped eight at a time.
template <bool kQuote>
std::size_t NextEscape(std::string_view text, std::size_t from) noexcept {
  std::size_t i = from;
  for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (HasByte(word, '\\') || HasByte(word, '\n') || (kQuote && HasByte(word, '"'))) break;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' || c == '\n' || (kQuote && c == '"')) return i;
  }
  return i;
}

// Appends `text` with backslash and line feed, and with `kQuote` also the double quote, written as
// backslash escapes. Plain runs are copied whole.
template <bool kQuote>
void AppendEscaped(std::string_view text, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = NextEscape<kQuote>(text, 0); i < text.size(); i = NextEscape<kQuote>(text, i + 1)) {
    const char c = text[i];
    out.append(text.substr(run, i - run));
    out += '\\';
    out += c == '\n' ? 'n' : c;
    run = i + 1;
  }
  out.append(text.substr(run));
}

// Lays out shortest round-trip digits in plain decimal notation: `digits` without a point, `exponent`
// the decimal exponent of the first digit.
void AppendPlain(std::string_view digits, int exponent, std::string& out) {
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits.substr(0, whole));
  out += '.';
  out.append(digits.substr(whole));
}

void AppendFamily(const Family& family, std::string& out) {
  const auto& name = family.desc->name();
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped<false>(family.desc->help(), out);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += KindName(family.kind);
  out += '\n';
  for (const auto& sample : family.samples) {
    AppendSeries(sample, out);
    out += ' ';
    AppendValue(sample.value(), out);
    out += '\n';
  }
}

// About the length of the text of `families`, a little over it for values of up to 20 characters, so
// that the answer is built in one allocation instead of growing by doubling: a large answer copied at
// every growth and paged in afresh each time costs more than writing it.
std::size_t EstimatedLength(std::span<const Family> families) {
  constexpr std::size_t kValueAndPunctuation = 24;
  std::size_t length = 0;
  for (const auto& family : families) {
    const auto& desc = *family.desc;
    length += 2 * desc.name().size() + desc.help().size() + 24;
    for (const auto& sample : family.samples) {
      length += sample.desc().name().size() + kValueAndPunctuation;
      for (std::size_t i = 0; i < sample.label_values().size(); ++i) {
        length += sample.desc().label_names()[i].size() + sample.label_values()[i].size() + 4;
      }
    }
  }
  return length;
}

}  // namespace

void EncodeText(std::span<const Family> families, std::string& out) {
  out.reserve(out.size() + EstimatedLength(families));
  for (const auto& family : families) AppendFamily(family, out);
}

void AppendSeries(const Sample& sample, std::string& out) {
  const auto& desc = sample.desc();
  out += desc.name();
  if (desc.label_order().empty()) return;
  char separator = '{';
  for (const auto i : desc.label_order()) {
    out += separator;
    out += desc.label_names()[i];
    out += "=\"";
    AppendEscaped<true>(sample.label_values()[i], out);
    out += '"';
    separator = ',';
  }
  out += '}';
}

void AppendValue(double value, std::string& out) {
  if (value == 1) {
    out += '1';
  } else if (value == 0) {
    out += '0';
  } else if (value == -1) {
    out += "-1";
  } else if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Scientific form gives the shortest round-trip digits and the exponent in one go:
    // [-]d[.ddd]e(+|-)dd[d].
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end, exponent);
    if (exponent < -4 || exponent >= 6) {
      out.append(text);
      return;
    }
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
      out += '-';
      mantissa.remove_prefix(1);
    }
    char digits[24];
    std::size_t count = 0;
    for (const char c : mantissa) {
      if (c != '.') digits[count++] = c;
    }
    AppendPlain({digits, count}, exponent, out);
  }
}

}  // namespace corvane::expo
