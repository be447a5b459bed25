/*
 * Pins down what NewDesc, NewConstSample and NewSharedLabelValues accept and the message a refusal
 * carries. A descriptor fixes the metric name, help and label names; a sample then joins it to a
 * number and to label values matched by position. Refusals come back in the result, so ok() is
 * checked before a value or an error is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "lib/expo/model.hpp"

namespace corvane::expo {
namespace {

using testing::MustDesc;

struct DescCase {
  std::string name;
  std::vector<std::string> labels;
  std::string help;
  std::string error;  // empty: accepted
};

TEST(NewDesc, ValidatesNamesLabelsAndHelp) {
  // Messages quote the name with the invalid byte ff and the newline written as escapes, while the
  // valid UTF-8 pair c3 a9 stays as it is. A colon is accepted in a metric name but not in a label
  // name, and a leading double underscore is refused where a single one passes.
  const std::vector<DescCase> cases = {
      {"exporter_status", {}, "exporter status", ""},
      {"libvirtd_cpu_usage_seconds_total", {"host", "vm"}, "Total CPU usage in seconds.", ""},
      {":colon:name_9", {"_x", "A1"}, "", ""},
      {"", {}, "h", "\"\" is not a valid metric name"},
      {"9lives", {}, "h", "\"9lives\" is not a valid metric name"},
      {"with-dash", {}, "h", "\"with-dash\" is not a valid metric name"},
      {"bad\xff\xc3\xa9\n", {}, "h", "\"bad\\xff\xc3\xa9\\n\" is not a valid metric name"},
      {"m", {"ok", "has:colon"}, "h", "\"has:colon\" is not a valid label name for metric \"m\""},
      {"m", {"__reserved"}, "h", "\"__reserved\" is not a valid label name for metric \"m\""},
      {"m", {""}, "h", "\"\" is not a valid label name for metric \"m\""},
      {"m", {"host", "vm", "host"}, "h", "duplicate label name \"host\" for metric \"m\""},
      {"m", {}, "bad \xff help", "help text of metric \"m\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto desc = NewDesc(c.name, c.help, c.labels);
    if (c.error.empty()) {
      ASSERT_TRUE(desc.ok()) << desc.error().message();
      EXPECT_EQ(desc.value()->name(), c.name);
      EXPECT_EQ(desc.value()->label_names(), c.labels);
    } else {
      ASSERT_FALSE(desc.ok());
      EXPECT_EQ(desc.error().message(), c.error);
    }
  }
}

TEST(NewDesc, OrdersLabelsByNameForWriting) {
  const auto desc = MustDesc("m", "h", {"vm", "host", "Zone", "_a"});
  // The entries are positions in the declared list: Zone is at 2, _a at 3, host at 1 and vm at 0.
  // Upper case sorts before the underscore, which sorts before lower case.
  EXPECT_EQ(desc->label_order(), (std::vector<std::size_t>{2, 3, 1, 0}));  // Zone _a host vm, byte-wise
}

TEST(NewConstSample, RefusesWrongCountAndInvalidUtf8) {
  const auto desc = MustDesc("cpu", "h", {"host", "vm"});
  EXPECT_TRUE(NewConstSample(desc, Kind::kGauge, 1, {"h", "ünïcode ✓"}).ok());

  const auto too_few = NewConstSample(desc, Kind::kGauge, 1, {"h"});
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error().message(),
            "inconsistent label cardinality for metric \"cpu\": expected 2 label values but got 1");

  // The bad value is the second one, so the message names the second label.
  const auto bad_bytes = NewConstSample(desc, Kind::kGauge, 1, {"h", "vm\xff"});
  ASSERT_FALSE(bad_bytes.ok());
  EXPECT_EQ(bad_bytes.error().message(),
            "label value \"vm\\xff\" of label \"vm\" of metric \"cpu\" is not valid UTF-8");

  EXPECT_FALSE(NewConstSample(nullptr, Kind::kGauge, 1, {}).ok());
}

// Shared values are checked once, when built; a sample made of them checks only their count, and holds
// them without a copy.
TEST(NewConstSample, SharedValuesAreCheckedWhenBuiltAndCountedWhenUsed) {
  // No descriptor is involved yet, so this message names neither a label nor a metric.
  const auto bad_bytes = NewSharedLabelValues({"h", "vm\xff"});
  ASSERT_FALSE(bad_bytes.ok());
  EXPECT_EQ(bad_bytes.error().message(), "label value \"vm\\xff\" is not valid UTF-8");

  const auto shared = NewSharedLabelValues({"h", "ünïcode ✓"});
  ASSERT_TRUE(shared.ok());
  const auto sample = NewConstSample(MustDesc("cpu", "h", {"host", "vm"}), Kind::kGauge, 1, *shared);
  ASSERT_TRUE(sample.ok());
  // Compares addresses, since equal contents would also be found in a copy.
  EXPECT_EQ(&sample->label_values(), &shared->values());

  const auto too_many = NewConstSample(MustDesc("cpu", "h", {"host"}), Kind::kGauge, 1, *shared);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(),
            "inconsistent label cardinality for metric \"cpu\": expected 1 label values but got 2");
  EXPECT_FALSE(NewConstSample(nullptr, Kind::kGauge, 1, *shared).ok());
}

}  // namespace
}  // namespace corvane::expo
