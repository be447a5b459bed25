/*
 * Exercises ServeMetrics from registered samples to the finished answer: status, headers and body.
 * The StatusOnly tests share a setup with one gauge and vary the Accept and Accept-Encoding
 * values, which decide the exposition format and whether the body is compressed. The other tests
 * build their own registries, to decode a larger delimited body back into families and to make
 * gathering fail. Compressed bodies pass through Gunzip before comparison, so the tests do not
 * depend on the compressor's exact bytes.
 */
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics.pb.h"

namespace corvane::expo {
namespace {

namespace pb = io::prometheus::client;
using testing::ExporterSamples;
using testing::Fixed;
using testing::Gunzip;
using testing::MustDesc;
using testing::MustSample;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request spelling, without spaces; kProtoType is the answer's spelling, with a space after each
// semicolon. Both stop at "encoding=" so that a test can append the value.
constexpr const char* kProto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";
constexpr const char* kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

class StatusOnly : public ::testing::Test {
 protected:
  // Register returns something that tests true on failure, hence ASSERT_FALSE. Google Test builds
  // a new fixture for each test, so no registry state carries over.
  void SetUp() override {
    ASSERT_FALSE(registry_.Register(Fixed({MustSample(MustDesc("exporter_status", "exporter status"), 1)})));
  }
  Answer Serve(const std::string& accept, const std::vector<std::string_view>& encodings = {}) {
    return ServeMetrics(registry_, accept, encodings);
  }
  Registry registry_;
};

TEST_F(StatusOnly, TextByDefault) {
  const auto answer = Serve("");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers,
            (Headers{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}}));
  EXPECT_EQ(answer.body, R"(# HELP exporter_status exporter status
# TYPE exporter_status gauge
exporter_status 1
)");
}

TEST_F(StatusOnly, DelimitedProtocolBuffers) {
  const auto answer = Serve(std::string(kProto) + "delimited");
  EXPECT_EQ(answer.headers, (Headers{{"Content-Type", std::string(kProtoType) + "delimited; escaping=underscores"}}));
  // Varint length 49, then name (1), help (2), type GAUGE (3) and one metric (4) holding a gauge of 1.0.
  const std::string expected = std::string("\x31\x0a\x0f") + "exporter_status" + "\x12\x0f" + "exporter status" +
                               std::string("\x18\x01\x22\x0b\x12\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f", 15);
  // 49 is 17 bytes for the name field, 17 for the help, 2 for the type and 13 for the metric, tags
  // and lengths included. The last literal is given its length, 15, because it holds zero bytes
  // that would otherwise end it early.
  EXPECT_EQ(answer.body, expected);
}

TEST_F(StatusOnly, ProtocolBufferTextForms) {
  auto answer = Serve(std::string(kProto) + "text");
  EXPECT_EQ(answer.headers, (Headers{{"Content-Type", std::string(kProtoType) + "text; escaping=underscores"}}));
  EXPECT_EQ(answer.body, R"(name: "exporter_status"
help: "exporter status"
type: GAUGE
metric {
  gauge {
    value: 1
  }
}

)");
  answer = Serve(std::string(kProto) + "compact-text;escaping=allow-utf-8");
  EXPECT_EQ(answer.headers,
            (Headers{{"Content-Type", std::string(kProtoType) + "compact-text; escaping=allow-utf-8"}}));
  EXPECT_EQ(answer.body,
            "name: \"exporter_status\" help: \"exporter status\" type: GAUGE metric { gauge { value: 1 } }\n");
}

TEST_F(StatusOnly, GzipWhenNegotiated) {
  const auto plain = Serve("");
  for (const auto* accept_encoding : {"gzip", "identity;q=0.5, gzip", "br, gzip;q=0.9"}) {
    const auto answer = Serve("", {accept_encoding});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers,
              (Headers{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
                       {"Content-Encoding", "gzip"}}));
    EXPECT_EQ(Gunzip(answer.body), plain.body) << accept_encoding;
  }
  // None of these selects gzip: a wildcard does not stand for it, and a weight of 0 refuses it. A
  // single header leaves no room for Content-Encoding beside the content type.
  for (const auto* accept_encoding : {"*", "gzip;q=0", "zstd", "br", "deflate"}) {
    const auto answer = Serve("", {accept_encoding});
    EXPECT_EQ(answer.headers.size(), 1U) << accept_encoding;
    EXPECT_EQ(answer.body, plain.body) << accept_encoding;
  }
}

TEST(ServeMetrics, DelimitedFamiliesDecodeBackInOrder) {
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed(ExporterSamples())));
  const auto answer = ServeMetrics(registry, std::string(kProto) + "delimited", {"gzip"});
  const auto body = Gunzip(answer.body);

  google::protobuf::io::ArrayInputStream stream(body.data(), static_cast<int>(body.size()));
  std::vector<pb::MetricFamily> families;
  for (;;) {
    pb::MetricFamily family;
    // The parser returns false both at the end and on broken input. clean_eof is true only when
    // the data ended between two messages, so a truncated last family fails the test.
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &stream, &clean_eof)) {
      EXPECT_TRUE(clean_eof);
      break;
    }
    families.push_back(family);
  }
  ASSERT_EQ(families.size(), 2U);
  EXPECT_EQ(families[0].name(), "exporter_status");
  EXPECT_EQ(families[1].name(), "libvirtd_cpu_usage_seconds_total");
  EXPECT_EQ(families[1].help(), "Total CPU usage in seconds.");
  EXPECT_EQ(families[1].type(), pb::GAUGE);
  ASSERT_EQ(families[1].metric_size(), 2);
  const auto& first = families[1].metric(0);
  ASSERT_EQ(first.label_size(), 2);
  EXPECT_EQ(first.label(0).name(), "host");
  EXPECT_EQ(first.label(0).value(), "node1");
  EXPECT_EQ(first.label(1).name(), "vm");
  EXPECT_EQ(first.label(1).value(), "db");
  EXPECT_EQ(first.gauge().value(), 1500000000);
  EXPECT_FALSE(first.has_timestamp_ms());
  EXPECT_FALSE(first.has_counter());
  EXPECT_EQ(families[1].metric(1).label(1).value(), "web");
}

TEST(ServeMetrics, GatherErrorsGiveA500WithoutExposition) {
  const auto status = MustDesc("exporter_status", "exporter status");
  const auto clash = MustDesc("exporter_status", "other help");
  Registry one_error;
  ASSERT_FALSE(one_error.Register(Fixed({MustSample(status, 1), MustSample(status, 1)})));
  // gzip is offered, yet the expected headers hold no Content-Encoding and the body is compared as
  // it stands: the error answer is not compressed.
  auto answer = ServeMetrics(one_error, "", {"gzip"});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers,
            (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(answer.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric exporter_status was collected before with the same name and label values\n");

  Registry two_errors;
  // The second sample fails for its help. The third repeats the first one's name and empty label
  // set, and its different value 3 does not make it distinct. Both errors are listed in sample
  // order, under a count that the single error above lacks, and as text although protobuf was
  // asked for.
  ASSERT_FALSE(two_errors.Register(Fixed({MustSample(status, 1), MustSample(clash, 2), MustSample(status, 3)})));
  answer = ServeMetrics(two_errors, std::string(kProto) + "delimited", {});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"(An error has occurred while serving metrics:

2 error(s) occurred:
* collected metric exporter_status has help "other help" but should have "exporter status"
* collected metric exporter_status was collected before with the same name and label values
)");
}

}  // namespace
}  // namespace corvane::expo
