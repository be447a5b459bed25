/*
 * Checks how baseMetrics turns label values and a number into a gauge sample, using a sink that
 * keeps whatever it is sent. Bad data and wrong use are treated differently: a label value that is
 * not UTF-8 costs one sample and a log line, while a bad declaration or a wrong number of label
 * values ends the process. Those exits run as death tests, in a child process, so the test program
 * itself survives them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/expo/registry.hpp"
#include "lib/expo/text.hpp"
#include "metrics/base/base_metrics.hpp"
#include "support/log_capture.hpp"

namespace corvane::metrics {
namespace {

class SampleList final : public expo::SampleSink {
 public:
  void Send(expo::Sample sample) override { samples.push_back(std::move(sample)); }
  std::vector<expo::Sample> samples;
};

TEST(BaseMetrics, BuildsGaugeSamplesWithLabelsInDeclaredOrder) {
  const baseMetrics cpu("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"});
  SampleList sink;
  cpu.collect(sink, {"node1", "web"}, 42);
  ASSERT_EQ(sink.samples.size(), 1U);
  const auto& sample = sink.samples[0];
  EXPECT_EQ(sample.kind(), expo::Kind::kGauge);
  EXPECT_EQ(sample.value(), 42);
  EXPECT_EQ(sample.desc().name(), "libvirtd_cpu_usage_seconds_total");
  EXPECT_EQ(sample.desc().help(), "Total CPU usage in seconds.");
  EXPECT_EQ(sample.desc().label_names(), (std::vector<std::string>{"host", "vm"}));
  EXPECT_EQ(sample.label_values(), (std::vector<std::string>{"node1", "web"}));
}

TEST(BaseMetrics, DropsAndLogsASampleWithInvalidUtf8AndKeepsTheOthers) {
  const testing::LogCapture log;
  const baseMetrics cpu("cpu", "h", {"host", "vm"});
  SampleList sink;
  // 0xc3 must be followed by a continuation byte and "(" is not one, so the value is invalid. The
  // log shows the byte as an escape, not raw.
  cpu.collect(sink, {"node1", "bad\xc3("}, 1);
  cpu.collect(sink, {"node1", "good"}, 2);
  ASSERT_EQ(sink.samples.size(), 1U);
  EXPECT_EQ(sink.samples[0].label_values()[1], "good");
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                               "Sample dropped: label value \"bad\\xc3(\" of label \"vm\" of metric \"cpu\" is not "
                               "valid UTF-8")));
}

TEST(BaseMetricsDeathTest, AnInvalidDeclarationEndsTheProcess) {
  EXPECT_EXIT(baseMetrics("bad name", "h", {}), ::testing::ExitedWithCode(1), "bad name.* is not a valid metric name");
  // Each name is valid by itself; it is the repetition that is refused.
  EXPECT_EXIT(baseMetrics("m", "h", {"le", "le"}), ::testing::ExitedWithCode(1), "duplicate label name");
}

TEST(BaseMetricsDeathTest, AWrongNumberOfLabelValuesEndsTheProcess) {
  const baseMetrics cpu("cpu", "h", {"host", "vm"});
  SampleList sink;
  // Only the collect call stands inside the macro, so an exit while building the metric could not
  // pass for the expected one.
  EXPECT_EXIT(cpu.collect(sink, {"only-host"}, 1), ::testing::ExitedWithCode(1),
              "metric cpu: 1 label values given for 2 label names");
}

}  // namespace
}  // namespace corvane::metrics
