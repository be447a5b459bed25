/*
 * Works on short texts byte by byte: folds ASCII case, trims, resolves percent escapes, checks
 * UTF-8 and writes double-quoted forms. The three public quoting functions share one loop,
 * QuoteAs, which cuts the input into characters and passes each to AppendQuoted with the chosen
 * Quoting. DecodeUtf8 is the one judge of well-formed UTF-8, for that loop and for IsValidUtf8; it
 * refuses with length 0, so both test the length before they advance by it. No state is kept
 * between calls.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

// kBytes never decodes, so each byte counts as one character; the other two decode from 0x80 up,
// and only kLogValue then also escapes valid characters that would not show.
enum class Quoting { kBytes, kUtf8, kLogValue };

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a code point outside ASCII prints as itself: not a control, format, separator (other than
// U+0020) or private-use character, nor unassigned in the ranges that matter for log text.
bool IsPrintableNonAscii(char32_t cp) {
  if (cp < 0xA0) return false;                     // C1 controls
  if (cp == 0xAD) return false;                    // soft hyphen (format)
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces and directional marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotations
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use
  return true;
}

// Appends one character, `raw` being its bytes in the text.
void AppendQuoted(std::string& out, char32_t cp, std::string_view raw, Quoting quoting) {
  const bool log_value = quoting == Quoting::kLogValue;
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    // Outside log values these four controls break out to the \x branch below, so a bell is \a in
    // a log value and \x07 in the other quotings.
    case '\a':
      if (log_value) {
        out += "\\a";
        return;
      }
      break;
    case '\b':
      if (log_value) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (log_value) {
        out += "\\f";
        return;
      }
      break;
    case '\v':
      if (log_value) {
        out += "\\v";
        return;
      }
      break;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp < 0x80 || !log_value || IsPrintableNonAscii(cp)) {
    // The original bytes, not an encoding of `cp`: under kBytes `cp` is a single byte such as
    // 0xC3, which must go out unchanged.
    out += raw;
  } else if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
}

std::string QuoteAs(std::string_view text, Quoting quoting) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Right as it stands for ASCII and for every byte under kBytes; only the decoding below
    // replaces it.
    CodePoint cp{byte, 1};
    if (byte >= 0x80 && quoting != Quoting::kBytes) {
      cp = DecodeUtf8(text.substr(i));
      if (cp.length == 0) {
        // Only the one byte is given up, and decoding starts again at the next: 0xE2 followed by
        // "(" gives \xe2 and then a plain "(".
        out += fmt::format("\\x{:02x}", byte);
        ++i;
        continue;
      }
    }
    AppendQuoted(out, cp.value, text.substr(i, cp.length), quoting);
    i += cp.length;
  }
  return out + '"';
}

char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the eight bytes from `at` on are all ASCII; false when fewer than eight are left.
bool EightAsciiBytesAt(std::string_view text, std::size_t at) noexcept {
  std::uint64_t word = 0;
  if (at + sizeof word > text.size()) return false;
  // Copied rather than read through a cast pointer, since `at` need not be aligned. The mask tests
  // the top bit of each byte, so byte order does not matter.
  std::memcpy(&word, text.data() + at, sizeof word);
  return (word & 0x8080808080808080) == 0;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // The sizes must be compared first: std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view Trim(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t";
  const auto first = text.find_first_not_of(kBlanks);
  // Empty or all blank. Otherwise the result is a view into the caller's characters and must not
  // outlive them.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus_is_space) {
      decoded += ' ';
      continue;
    }
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be there before they are read: "%4" stops here with 2 >= 2, while "%41"
    // passes with 2 >= 3 false.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%252F" becomes
    // "%2F"; the byte may be of any value, zero included.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

CodePoint DecodeUtf8(std::string_view text) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;  // below it, an overlong form
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 2 * 64 + 2 = 130,
    // then 130 * 64 + 44 = 8364, which is U+20AC.
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  // The bit patterns alone would let these through: C0 80 yields 0, which is below the minimum
  // 0x80 for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

bool IsValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Label values are mostly ASCII: those bytes need no sequence decoding, and are passed eight at a time.
    if (EightAsciiBytesAt(text, i)) {
      i += sizeof(std::uint64_t);
      continue;
    }
    // Reached when fewer than eight bytes are left or one of the next eight is not ASCII; single
    // steps lead up to that one.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = DecodeUtf8(text.substr(i)).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string Quote(std::string_view text) { return QuoteAs(text, Quoting::kBytes); }
std::string QuoteUtf8(std::string_view text) { return QuoteAs(text, Quoting::kUtf8); }
std::string QuoteLogValue(std::string_view text) { return QuoteAs(text, Quoting::kLogValue); }

}  // namespace corvane
