#pragma once
// Negotiation of the exposition format (Accept) and of the compression (Accept-Encoding). Pure
// functions: the results view into the header text passed in.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/expo/encode.hpp"

namespace corvane::expo {

// One clause of an Accept header.
struct MediaRange {
  std::string_view type;                                              // "*" for any
  std::string_view subtype;                                           // "*" for any
  double weight = 1;                                                  // the "q" parameter
  std::vector<std::pair<std::string_view, std::string_view>> params;  // other parameters, in header order

  // The value of the last parameter named `name`, or empty.
  [[nodiscard]] std::string_view Param(std::string_view name) const;
};

// Parses an Accept header into clauses ranked by weight, highest first; at equal weight a concrete type
// goes before "*", then a concrete subtype before "*", then header order. A lone "*" means "*/*".
// Clauses whose media range is not type/subtype are skipped; so are parameters without "=" or without a
// value. A weight that does not parse as a number counts as 0.
std::vector<MediaRange> ParseAccept(std::string_view header);

// The chosen format and the name-escaping scheme the client asked for.
struct Negotiated {
  Format format = Format::kText;
  std::string_view escaping = "underscores";

  // The Content-Type header value: the media type, then "; escaping=" and the scheme.
  [[nodiscard]] std::string ContentType() const;

  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

// Walks the ranked clauses of the Accept header's first line: the last recognised "escaping" parameter
// seen up to the deciding clause wins; the first clause naming a supported protocol-buffer encoding of
// io.prometheus.client.MetricFamily, or text/plain without a version or with version 0.0.4, decides.
// Anything else (OpenMetrics included) is passed over; when no clause decides, the text format is chosen.
Negotiated NegotiateFormat(std::string_view accept);

// One coding of an Accept-Encoding header with its weight.
struct CodingWeight {
  std::string_view coding;
  double weight = 1;

  friend bool operator==(const CodingWeight&, const CodingWeight&) = default;
};

// Parses every line of Accept-Encoding, in order. A weight is "0" or "1", optionally followed by "." and
// digits. A parameter other than "q", a malformed weight or an empty coding ends that line, the current
// coding included; other text after a complete coding ends the line after it.
std::vector<CodingWeight> ParseAcceptEncoding(const std::vector<std::string_view>& lines);

enum class Encoding : std::uint8_t { kIdentity, kGzip };

// Offers "identity" then "gzip": a coding replaces the choice only with a strictly greater weight, so
// "identity" wins ties ("*" alone stays uncompressed). A best weight of 0 means uncompressed too.
Encoding NegotiateEncoding(const std::vector<std::string_view>& lines);

}  // namespace corvane::expo
