/*
 * Tests how request headers are turned into a response format and a compression choice.
 * ParseAccept ranks the media ranges of an Accept header, and NegotiateFormat settles on a fitting
 * clause in that ranking, with plain text as the fallback. ParseAcceptEncoding reads coding
 * weights, and NegotiateEncoding answers gzip or identity. The two headers treat errors
 * differently: a malformed Accept clause is dropped alone, whereas a malformed Accept-Encoding
 * element ends the reading of its line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/expo/negotiate.hpp"

namespace corvane::expo {
namespace {

constexpr const char* kProto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// rest brings its own leading semicolon.
std::string Proto(const std::string& rest) { return std::string(kProto) + rest; }

struct AcceptCase {
  std::string accept;
  Format format;
  // Expected scheme; underscores when no clause walked names a known one.
  std::string escaping;
};

TEST(NegotiateFormat, Table) {
  // Clauses are tried by falling weight. In the Prometheus header, OpenMetrics at 0.75 is passed
  // over, then protobuf at 0.7 is taken before plain text at 0.5. Protobuf needs its proto
  // parameter, a known encoding and the type in exact letter case. Plain text of version 1.0.0 is
  // passed over too, so a protobuf clause after it wins. A clause passed over still leaves its
  // escaping: values at 0.9 carries into protobuf at 0.8.
  const std::vector<AcceptCase> cases = {
      {"", Format::kText, "underscores"},
      {"*/*", Format::kText, "underscores"},
      {Proto(";encoding=delimited"), Format::kProtoDelimited, "underscores"},
      {Proto(";encoding=text"), Format::kProtoText, "underscores"},
      {Proto(";encoding=compact-text"), Format::kProtoCompactText, "underscores"},
      {Proto(";encoding=json"), Format::kText, "underscores"},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText, "underscores"},
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText,
       "underscores"},
      // What a Prometheus server sends: OpenMetrics ranks first and is passed over.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "application/openmetrics-text;version=1.0.0;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kProtoDelimited, "underscores"},
      {"application/openmetrics-text", Format::kText, "underscores"},
      {"text/plain;version=1.0.0", Format::kText, "underscores"},
      {"text/plain;version=1.0.0, " + Proto(";encoding=delimited"), Format::kProtoDelimited, "underscores"},
      {"text/plain;version=0.0.4;q=0.3, " + Proto(";encoding=text;q=0.5"), Format::kProtoText, "underscores"},
      {"text/plain; version=0.0.4, " + Proto(";encoding=delimited"), Format::kText, "underscores"},
      {"text/plain;version=", Format::kText, "underscores"},
      {"text/plain;escaping=allow-utf-8", Format::kText, "allow-utf-8"},
      {"text/plain;escaping=bogus", Format::kText, "underscores"},
      {Proto(";encoding=delimited;escaping=values"), Format::kProtoDelimited, "values"},
      // Every walked clause may set the scheme; the last one walked before the decision wins.
      {"application/openmetrics-text;escaping=allow-utf-8, text/plain", Format::kText, "allow-utf-8"},
      {"application/openmetrics-text;escaping=allow-utf-8, text/plain;escaping=dots", Format::kText, "dots"},
      {"application/openmetrics-text;escaping=values;q=0.9, " + Proto(";encoding=delimited;q=0.8"),
       Format::kProtoDelimited, "values"},
      {"text/plain;escaping=dots, application/openmetrics-text;escaping=values", Format::kText, "dots"},
      // A concrete type ranks before "*" at equal weight, whatever the header order.
      {"*/*;escaping=dots, text/plain;escaping=values", Format::kText, "values"},
      {"*;q=0.5;escaping=dots, application/json", Format::kText, "dots"},
      // Malformed clauses are skipped, the rest still count.
      {"garbage, text/plain/extra, " + Proto(";encoding=compact-text"), Format::kProtoCompactText, "underscores"},
      {"text/plain;q=abc, " + Proto(";encoding=delimited;q=0.1"), Format::kProtoDelimited, "underscores"},
      {" application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; encoding = delimited ",
       Format::kProtoDelimited, "underscores"},
  };
  for (const auto& c : cases) {
    const auto negotiated = NegotiateFormat(c.accept);
    EXPECT_EQ(negotiated.format, c.format) << c.accept;
    EXPECT_EQ(negotiated.escaping, c.escaping) << c.accept;
  }
}

TEST(NegotiateFormat, ContentTypes) {
  EXPECT_EQ(NegotiateFormat("").ContentType(), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(NegotiateFormat(Proto(";encoding=delimited;escaping=allow-utf-8")).ContentType(),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=allow-utf-8");
  EXPECT_EQ(NegotiateFormat(Proto(";encoding=text")).ContentType(),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
            "escaping=underscores");
  EXPECT_EQ(NegotiateFormat(Proto(";encoding=compact-text")).ContentType(),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
            "escaping=underscores");
}

TEST(ParseAccept, RanksByWeightThenConcreteTypeThenConcreteSubtype) {
  const auto ranges = ParseAccept("a/b;q=0.5, */*, c/*, d/e, *, f/g;q=0.9");
  std::vector<std::string> order;
  for (const auto& range : ranges) order.push_back(std::string(range.type) + "/" + std::string(range.subtype));
  EXPECT_EQ(order, (std::vector<std::string>{"d/e", "c/*", "*/*", "*/*", "f/g", "a/b"}));
}

TEST(ParseAccept, ReadsWeightsAndParameters) {
  const std::vector<std::pair<std::string, double>> weights = {
      {"x/y;q=0.25", 0.25},
      {"x/y;q=abc", 0},
      {"x/y;q=", 1},
      {"x/y; q = 0.5 ", 0.5},
      {"x/y;q=nan", 0},
      {"x/y;q=+0.5", 0.5},
      {"x/y;q=1e-1", static_cast<float>(0.1)},
      {"x/y;q", 1},
      {"x/y;q=0.5x", 0},
  };
  for (const auto& [header, weight] : weights) {
    const auto ranges = ParseAccept(header);
    ASSERT_EQ(ranges.size(), 1U) << header;
    // The comparison is exact. 0.25 and 0.5 are the same in float and double, but 0.1 is not, so
    // the table casts it to match a weight of float precision. Unreadable text and nan give 0,
    // while a missing or empty value leaves the default 1.
    EXPECT_EQ(ranges[0].weight, weight) << header;
  }

  const auto ranges = ParseAccept("text/plain; version = 0.0.4 ; charset; empty= ; version=9");
  ASSERT_EQ(ranges.size(), 1U);
  EXPECT_EQ(ranges[0].Param("version"), "9");  // the last of a repeated parameter wins
  EXPECT_EQ(ranges[0].params.size(), 2U);
  EXPECT_EQ(ranges[0].Param("charset"), "");
  EXPECT_TRUE(ParseAccept("").empty());
  // Each piece is dropped: no slash, two slashes, blank, and a parameter without a type.
  EXPECT_TRUE(ParseAccept("plain, a/b/c, ,;q=1").empty());
}

struct EncodingCase {
  // Views, not copies: the text must outlive the case, so the long header below is a named local
  // instead of a temporary.
  std::vector<std::string_view> lines;
  Encoding encoding;
};

TEST(NegotiateEncoding, Table) {
  // Hundreds of decimals must not turn a weight into NaN, which would drop the coding.
  const std::string two_thirds_with_long_fraction = "identity;q=0.5, gzip;q=0." + std::string(400, '6');
  // Gzip has to be named with a weight above 0 and outweigh identity where that is listed;
  // otherwise the answer is identity, even if refused with q=0. Reading stops at a fault:
  // br;level=1 hides the gzip after it, but a second header line is read afresh. In "gzip;q=0.5x,
  // identity" the 0.5 counts and the junk hides identity, so gzip wins.
  const std::vector<EncodingCase> cases = {
      {{}, Encoding::kIdentity},
      {{""}, Encoding::kIdentity},
      {{"gzip"}, Encoding::kGzip},
      {{"*"}, Encoding::kIdentity},
      {{"gzip;q=0"}, Encoding::kIdentity},
      {{"zstd"}, Encoding::kIdentity},
      {{"br"}, Encoding::kIdentity},
      {{"deflate"}, Encoding::kIdentity},
      {{"GZIP"}, Encoding::kIdentity},
      {{"identity;q=0.5, gzip"}, Encoding::kGzip},
      {{"gzip, deflate, br"}, Encoding::kGzip},
      {{"gzip;q=0.5, identity"}, Encoding::kIdentity},
      {{"identity;q=0, *;q=0"}, Encoding::kIdentity},
      {{"*;q=0.5, identity;q=0.2"}, Encoding::kIdentity},
      {{"identity;q=0, gzip;q=0.1"}, Encoding::kGzip},
      {{"identity;q=0.9 , gzip;q=0.95"}, Encoding::kGzip},
      {{"gzip ;  q=0.8"}, Encoding::kGzip},
      {{"br", "gzip"}, Encoding::kGzip},
      {{"br;level=1, gzip"}, Encoding::kIdentity},
      {{"br;level=1, gzip", "gzip"}, Encoding::kGzip},
      {{"gzip;q=2"}, Encoding::kIdentity},
      {{"gzip;q =0.8"}, Encoding::kIdentity},
      {{", gzip"}, Encoding::kIdentity},
      {{"gzip;q=0.5x, identity"}, Encoding::kGzip},
      {{"x-gzip/1, gzip"}, Encoding::kIdentity},
      {{two_thirds_with_long_fraction}, Encoding::kGzip},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateEncoding(c.lines), c.encoding) << ::testing::PrintToString(c.lines);
  }
}

TEST(ParseAcceptEncoding, KeepsCodingsUntilALineGoesWrong) {
  // Codings keep header order across lines and are not sorted by weight: gzip at 0.5 stays before
  // br at 1.
  EXPECT_EQ(ParseAcceptEncoding({"gzip;q=0.5, br;q=1.0, *;q=0", "deflate;q=0.25"}),
            (std::vector<CodingWeight>{{"gzip", 0.5}, {"br", 1}, {"*", 0}, {"deflate", 0.25}}));
  // b has an unknown parameter and d a weight above 1, so each is lost with the rest of its line.
  // f is kept because its weight was complete before the junk, which costs only g.
  EXPECT_EQ(ParseAcceptEncoding({"a, b;x=1, c", "d;q=5, e", "f;q=0.1 junk, g"}),
            (std::vector<CodingWeight>{{"a", 1}, {"f", 0.1}}));
}

}  // namespace
}  // namespace corvane::expo
