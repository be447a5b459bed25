#pragma once
// Text helpers shared by the modules: ASCII case folding and trimming, percent-decoding, UTF-8 decoding and
// the three ways corvane double-quotes a text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Whether `a` and `b` are equal but for the case of ASCII letters (header names, schemes, tokens);
// bytes from 0x80 up compare as they are, whatever the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// `text` without the spaces and tabs at its ends (HTTP's optional white space).
std::string_view Trim(std::string_view text) noexcept;

// `text` with its first letter in lower case, as a system error's text reads inside a longer message.
std::string LowerFirst(std::string text);

// One UTF-8 sequence: its code point and its length in bytes; length 0 when the bytes are not well-formed
// UTF-8 (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or cut short).
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// `text` with each %XX escape replaced by its byte and, with `plus_is_space` (a URL's query), each '+' by
// a space. Empty when an escape is malformed (a '%' not followed by two hexadecimal digits).
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

// Decodes the sequence at the start of a non-empty `text`.
CodePoint DecodeUtf8(std::string_view text) noexcept;

// Whether all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text) noexcept;

// The three quotings write `"`, `\`, line feed, carriage return and tab as \" \\ \n \r \t and the other
// ASCII controls as \xNN. They differ on purpose in what they do with the rest:
//   Quote       bytes from 0x80 up as they are: error messages quote outside input and keep it whole;
//   QuoteUtf8   each byte that is not part of well-formed UTF-8 as \xNN, so that a message about a
//               malformed text is valid UTF-8 itself;
//   QuoteLogValue  as QuoteUtf8, and besides \a \b \f \v, and code points that would not print as
//               themselves (controls, invisible formatting, private use) as \uXXXX or \UXXXXXXXX, so that
//               a log line shows every character it holds.
std::string Quote(std::string_view text);
std::string QuoteUtf8(std::string_view text);
std::string QuoteLogValue(std::string_view text);

}  // namespace corvane
