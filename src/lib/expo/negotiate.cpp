/*
 * Parses Accept and Accept-Encoding and picks the format and compression of an answer. For the
 * format, the header is split at commas, each clause becomes a MediaRange, and NegotiateFormat
 * takes the first ranked one it can serve. For the compression, a stricter left-to-right scanner
 * collects codings from all lines into one list, whose weights NegotiateEncoding compares. Parsed
 * names view the header text, which must outlive them, while the escaping scheme that
 * NegotiateFormat returns points at literals.
 */
#include "lib/expo/negotiate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"

namespace corvane::expo {
namespace {

// Calls `each` with every piece of `s` between separators.
template <typename Each>
void Split(std::string_view s, char separator, Each each) {
  // Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty string gives one
  // empty piece, so each callback has to cope with them.
  for (;;) {
    const auto at = s.find(separator);
    each(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// A number as a weight, rounded to single precision as the platform's parser does; anything that is not
// a number, NaN included, counts as 0 so that ranking stays a strict order.
double ParseQ(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed, so "0.5x" counts as 0 and not as 0.5.
  if (error != std::errc() || end != text.data() + text.size() || std::isnan(value)) return 0;
  // Weights that differ only beyond single precision become ties: "0.3" and "0.30000001" end up
  // equal, and RanksBefore goes on to compare how concrete the ranges are.
  return static_cast<double>(static_cast<float>(value));
}

void AddParam(std::string_view part, MediaRange& range) {
  const auto eq = part.find('=');
  if (eq == std::string_view::npos) return;
  const auto name = Trim(part.substr(0, eq));
  const auto value = Trim(part.substr(eq + 1));
  // Dropping an empty value here means that "q=" leaves the weight at its default of 1 instead of
  // turning it into 0.
  if (value.empty()) return;
  if (name == "q") {
    range.weight = ParseQ(value);
  } else {
    range.params.emplace_back(name, value);
  }
}

// Parses one comma-separated clause; false when it has no usable media range.
bool ParseClause(std::string_view clause, MediaRange& range) {
  const auto semicolon = clause.find(';');
  const auto media = Trim(clause.substr(0, semicolon));
  if (media == "*") {
    range.type = range.subtype = "*";
  } else {
    const auto slash = media.find('/');
    // Exactly one slash is required: both "text" and "text/plain/x" make ParseAccept drop the
    // clause.
    if (slash == std::string_view::npos || media.find('/', slash + 1) != std::string_view::npos) return false;
    range.type = Trim(media.substr(0, slash));
    range.subtype = Trim(media.substr(slash + 1));
  }
  if (semicolon != std::string_view::npos) {
    Split(clause.substr(semicolon + 1), ';', [&](std::string_view part) { AddParam(part, range); });
  }
  return true;
}

bool RanksBefore(const MediaRange& a, const MediaRange& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  const bool a_any_type = a.type == "*";
  const bool b_any_type = b.type == "*";
  // The two differ here, so `a` goes first exactly when `b` is the one with the wildcard.
  if (a_any_type != b_any_type) return b_any_type;
  return a.subtype != "*" && b.subtype == "*";
}

// The escaping schemes a client may ask for, kept as literals so a result never views the header.
std::string_view KnownEscaping(std::string_view value) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"allow-utf-8", "underscores", "dots", "values"};
  const auto it = std::find(kSchemes.begin(), kSchemes.end(), value);
  return it == kSchemes.end() ? std::string_view() : *it;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The set contains '*', so the wildcard coding comes through TakeToken like a name.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

// Gives an empty token and leaves `s` as it is when the first character does not fit;
// ParseEncodingLine ends the line on that.
std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  const auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// "0" or "1", optionally followed by "." and digits; a negative result means malformed. Digits past the
// fifteenth are consumed but not counted: a weight has three at most, and hundreds of them would
// overflow both terms to infinity and make the weight NaN.
double TakeWeight(std::string_view& s) {
  constexpr int kCountedDigits = 15;
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return -1;
  const double whole = s.front() == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (!s.starts_with('.')) return whole;
  s.remove_prefix(1);
  // The fraction is built as two whole numbers and divided once: "0.25" becomes 25 / 100. With
  // fifteen counted digits both stay at or below 10^15, which a double holds exactly. "0." gives 0
  // / 1, which is 0.
  double numerator = 0;
  double denominator = 1;
  for (int digits = 0; !s.empty() && s.front() >= '0' && s.front() <= '9'; ++digits) {
    if (digits < kCountedDigits) {
      numerator = numerator * 10 + (s.front() - '0');
      denominator *= 10;
    }
    s.remove_prefix(1);
  }
  return whole + numerator / denominator;
}

// Appends codings until the line ends or stops fitting the grammar, and keeps those already
// appended. "gzip;q=0.5, br;x=1, zstd" yields only gzip at 0.5: the parameter x ends the line
// before br is stored, and zstd is not reached.
void ParseEncodingLine(std::string_view s, std::vector<CodingWeight>& out) {
  for (;;) {
    CodingWeight item;
    item.coding = TakeToken(s);
    if (item.coding.empty()) return;
    SkipSpace(s);
    if (s.starts_with(';')) {
      s.remove_prefix(1);
      SkipSpace(s);
      if (!s.starts_with("q=")) return;
      s.remove_prefix(2);
      item.weight = TakeWeight(s);
      if (item.weight < 0) return;
    }
    // Stored before the separator is looked at, so "gzip br" still yields gzip.
    out.push_back(item);
    SkipSpace(s);
    if (!s.starts_with(',')) return;
    s.remove_prefix(1);
    SkipSpace(s);
  }
}

}  // namespace

std::string_view MediaRange::Param(std::string_view name) const {
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  Split(header, ',', [&](std::string_view clause) {
    MediaRange range;
    if (ParseClause(clause, range)) ranges.push_back(std::move(range));
  });
  std::stable_sort(ranges.begin(), ranges.end(), RanksBefore);
  return ranges;
}

std::string Negotiated::ContentType() const { return fmt::format("{}; escaping={}", MediaType(format), escaping); }

Negotiated NegotiateFormat(std::string_view accept) {
  Negotiated result;
  for (const auto& range : ParseAccept(accept)) {
    // Runs before the clause is tested, so a clause that is passed over still sets the scheme.
    // With "application/openmetrics-text;escaping=dots, text/plain" the second clause decides the
    // format and the answer carries "dots".
    if (const auto scheme = KnownEscaping(range.Param("escaping")); !scheme.empty()) result.escaping = scheme;
    if (range.type == "application" && range.subtype == "vnd.google.protobuf" &&
        range.Param("proto") == "io.prometheus.client.MetricFamily") {
      // An encoding that matches none of these falls through to the next clause.
      const auto encoding = range.Param("encoding");
      if (encoding == "delimited") return {Format::kProtoDelimited, result.escaping};
      if (encoding == "text") return {Format::kProtoText, result.escaping};
      if (encoding == "compact-text") return {Format::kProtoCompactText, result.escaping};
    }
    if (range.type == "text" && range.subtype == "plain") {
      const auto version = range.Param("version");
      if (version.empty() || version == "0.0.4") return {Format::kText, result.escaping};
    }
  }
  return result;
}

std::vector<CodingWeight> ParseAcceptEncoding(const std::vector<std::string_view>& lines) {
  std::vector<CodingWeight> codings;
  for (const auto line : lines) ParseEncodingLine(line, codings);
  return codings;
}

Encoding NegotiateEncoding(const std::vector<std::string_view>& lines) {
  const auto codings = ParseAcceptEncoding(lines);
  Encoding choice = Encoding::kIdentity;
  // Lies below any parsed weight, so that a coding with weight 0 is also recorded. `best` carries
  // over from one offer to the next: for "identity;q=0.5, gzip" identity sets it to 0.5 and gzip
  // then wins with 1.
  double best = -1;
  static constexpr std::array<std::pair<Encoding, std::string_view>, 2> kOffers = {
      {{Encoding::kIdentity, "identity"}, {Encoding::kGzip, "gzip"}}};
  for (const auto& [offer, name] : kOffers) {
    for (const auto& coding : codings) {
      if (coding.weight > best && (coding.coding == "*" || coding.coding == name)) {
        choice = offer;
        best = coding.weight;
      }
    }
  }
  // "gzip;q=0" gets here with gzip chosen and a best weight of 0, and has to be turned back. With
  // no matching coding `best` is still -1 and the choice is the initial identity.
  return best == 0 ? Encoding::kIdentity : choice;
}

}  // namespace corvane::expo
