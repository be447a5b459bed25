/*
 * Checks how a Registry turns what its collectors send into sorted families plus a list of errors.
 * The tests register collectors that send prepared samples, call Gather, then compare the encoded
 * text and the messages with exact expectations. Samples are sent out of order, duplicated or
 * mismatched on purpose, so that order, the kept sample and the error each come out of Gather.
 * Collectors that describe nothing are accepted whatever they later send, so their conflicts show
 * up at Gather; one that describes a descriptor is checked at Register.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "lib/expo/registry.hpp"
#include "lib/expo/text.hpp"

namespace corvane::expo {
namespace {

using testing::Fixed;
using testing::MustDesc;
using testing::MustSample;

// Encodes the families alone, so one string comparison covers family order, sample order, help,
// kind and values. Errors are not part of it and need their own check.
std::string Text(const Gathered& gathered) {
  std::string out;
  EncodeText(gathered.families, out);
  return out;
}

// Keeps the order of the errors, so comparing the result with a list also checks the order in
// which they were recorded.
std::vector<std::string> Messages(const Gathered& gathered) {
  std::vector<std::string> messages;
  for (const auto& error : gathered.errors) messages.push_back(error.message());
  return messages;
}

TEST(Gather, OrdersFamiliesByNameAndSamplesByLabelValues) {
  // Declared as vm, host, but compared and printed in label-name order: host decides first and vm
  // breaks ties. That is why web on B-host (3) comes before zz on a-host (4), and db on b-host (2)
  // after both.
  const auto cpu = MustDesc("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"vm", "host"});
  const auto status = MustDesc("exporter_status", "exporter status");
  const auto upper = MustDesc("Zeta", "sorts before lower case");
  Registry registry;
  // Register returns an error when it refuses and nothing when it accepts, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(registry.Register(Fixed({
      MustSample(cpu, 1, {"web", "b-host"}),
      MustSample(cpu, 2, {"db", "b-host"}),
      MustSample(cpu, 3, {"web", "B-host"}),
      MustSample(cpu, 4, {"zz", "a-host"}),
      MustSample(cpu, 5, {"Web", "b-host"}),
      MustSample(cpu, 6, {"web2", "b-host"}),
  })));
  // Sent after the cpu samples yet expected before them, so the family order cannot come from
  // arrival. Zeta leads because upper case sorts before lower case bytewise.
  ASSERT_FALSE(registry.Register(Fixed({MustSample(status, 1), MustSample(upper, 0)})));

  const auto gathered = registry.Gather();
  EXPECT_TRUE(gathered.errors.empty());
  EXPECT_EQ(Text(gathered), R"(# HELP Zeta sorts before lower case
# TYPE Zeta gauge
Zeta 0
# HELP exporter_status exporter status
# TYPE exporter_status gauge
exporter_status 1
# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.
# TYPE libvirtd_cpu_usage_seconds_total gauge
libvirtd_cpu_usage_seconds_total{host="B-host",vm="web"} 3
libvirtd_cpu_usage_seconds_total{host="a-host",vm="zz"} 4
libvirtd_cpu_usage_seconds_total{host="b-host",vm="Web"} 5
libvirtd_cpu_usage_seconds_total{host="b-host",vm="db"} 2
libvirtd_cpu_usage_seconds_total{host="b-host",vm="web"} 1
libvirtd_cpu_usage_seconds_total{host="b-host",vm="web2"} 6
)");
}

// Sorting leaves out the labels that every sample of a family shares; the order must still be the one that
// compares every label. Columns that are constant, constant but for one sample, and varying, over values
// that are prefixes of each other, against a plain sort of the values in label-name order; and a series
// sent twice is still found.
TEST(Gather, SharedLabelsLeftOutOfTheSortChangeNeitherOrderNorDuplicates) {
  const auto desc = MustDesc("m", "h", {"vm", "host", "arch", "title", "disk"});
  // Holds an empty value, a prefix pair, a case pair and a non-ASCII value. std::string compares
  // bytes as unsigned, so the last of these sorts after "ab"; a signed comparison would put it
  // before.
  const std::vector<std::string> values = {"", "a", "ab", "b", "a\xc3\xa9", "A"};
  std::vector<Sample> samples;
  std::vector<std::vector<std::string>> expected;  // label values in label-name order: arch, disk, host, title, vm
  // All 60 label sets differ: disk fixes i modulo 6, vm then fixes i modulo 5, and title tells i
  // from i + 30. The sample appended after the loop is therefore the one duplicate.
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string vm = values[(i * 7) % values.size()] + values[i % 5];
    const std::string host = "node1";
    // arch is first in label-name order, so sample 17 must lead the family. Treating this nearly
    // constant column as shared would leave it among the others.
    const std::string arch = i == 17 ? "arm_64" : "x86_64";  // of one length: told apart by bytes
    const std::string title = values[(i / 6) % values.size()];
    const std::string disk = values[(i * 5 + 1) % values.size()];
    samples.push_back(MustSample(desc, static_cast<double>(i), {vm, host, arch, title, disk}));
    expected.push_back({arch, disk, host, title, vm});
  }
  samples.push_back(samples[40]);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed(samples)));
  const auto gathered = registry.Gather();
  ASSERT_EQ(gathered.families.size(), 1U);
  std::vector<std::vector<std::string>> got;
  for (const auto& sample : gathered.families[0].samples) {
    const auto& v = sample.label_values();
    // label_values() follows the declared order vm, host, arch, title, disk, so the indexes
    // rearrange it to arch, disk, host, title, vm, as in expected.
    got.push_back({v[2], v[4], v[1], v[3], v[0]});
  }
  EXPECT_EQ(got, expected);
  // 61 samples sent less 60 distinct ones: exactly one error.
  EXPECT_EQ(gathered.errors.size(), samples.size() - expected.size());
}

TEST(Gather, NothingRegisteredOrNothingSentGivesNoFamilies) {
  Registry registry;
  auto gathered = registry.Gather();
  EXPECT_TRUE(gathered.families.empty());
  EXPECT_TRUE(gathered.errors.empty());

  // A collector that sends nothing is not an error and leaves no empty family behind.
  ASSERT_FALSE(registry.Register(Fixed({})));
  gathered = registry.Gather();
  EXPECT_TRUE(gathered.families.empty());
  EXPECT_TRUE(gathered.errors.empty());
}

TEST(Gather, FirstSampleSetsHelpAndKindAndLaterMismatchesAreDropped) {
  const auto first = MustDesc("m", "first help", {"l"});
  const auto other_help = MustDesc("m", "other help", {"l"});
  // A separate descriptor with equal text: its sample is accepted, so help is compared by content
  // and not by descriptor identity.
  const auto same_help = MustDesc("m", "first help", {"l"});
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed({
      MustSample(first, 1, {"a"}),
      MustSample(other_help, 2, {"b"}),
      MustSample(first, 3, {"c"}, Kind::kCounter),
      MustSample(same_help, 4, {"d"}),
  })));
  const auto gathered = registry.Gather();
  EXPECT_EQ(Text(gathered), "# HELP m first help\n# TYPE m gauge\nm{l=\"a\"} 1\nm{l=\"d\"} 4\n");
  EXPECT_EQ(Messages(gathered), (std::vector<std::string>{
                                    R"(collected metric m{l="b"} has help "other help" but should have "first help")",
                                    R"(collected metric m{l="c"} is a counter but should be a gauge)",
                                }));
}

TEST(Gather, KeepsTheFirstOfIdenticalSeriesAndRecordsErrorsInArrivalOrder) {
  const auto cpu = MustDesc("cpu", "h", {"host", "vm"});
  const auto status = MustDesc("exporter_status", "exporter status");
  const auto kind_clash = MustDesc("a_first_by_name", "h");
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed({
      MustSample(cpu, 1, {"h", "x\"y"}),
      MustSample(status, 1),
      MustSample(cpu, 2, {"h", "x\"y"}),
      MustSample(kind_clash, 1),
      MustSample(kind_clash, 1, {}, Kind::kCounter),
      MustSample(status, 2),
  })));
  const auto gathered = registry.Gather();
  EXPECT_EQ(Text(gathered), R"(# HELP a_first_by_name h
# TYPE a_first_by_name gauge
a_first_by_name 1
# HELP cpu h
# TYPE cpu gauge
cpu{host="h",vm="x\"y"} 1
# HELP exporter_status exporter status
# TYPE exporter_status gauge
exporter_status 1
)");
  // In arrival order the errors come from the third, fifth and sixth samples. Ordered by family
  // name, a_first_by_name would come before cpu.
  EXPECT_EQ(Messages(gathered),
            (std::vector<std::string>{
                R"(collected metric cpu{host="h",vm="x\"y"} was collected before with the same name and label values)",
                R"(collected metric a_first_by_name is a counter but should be a gauge)",
                R"(collected metric exporter_status was collected before with the same name and label values)",
            }));
}

TEST(Gather, SeriesAreIdentifiedByLabelNamesAsWellAsValues) {
  // Same name, help and kind but different label names: a legal family of mixed series, in which an
  // identical series must still be caught however the others interleave.
  const auto by_a = MustDesc("m", "h", {"a"});
  // Its sample arrives between the two identical by_a samples and has the same value x, so a check
  // that looks at values alone, or just at the previous sample, would give a wrong result.
  const auto by_b = MustDesc("m", "h", {"b"});
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed({
      MustSample(by_a, 1, {"x"}),
      MustSample(by_b, 2, {"x"}),
      MustSample(by_a, 3, {"x"}),
  })));
  const auto gathered = registry.Gather();
  EXPECT_EQ(Text(gathered), "# HELP m h\n# TYPE m gauge\nm{a=\"x\"} 1\nm{b=\"x\"} 2\n");
  EXPECT_EQ(Messages(gathered),
            (std::vector<std::string>{
                R"(collected metric m{a="x"} was collected before with the same name and label values)",
            }));
}

TEST(Gather, ACollectorRegisteredTwiceHasEverySampleRefusedOnce) {
  const auto collector = Fixed({MustSample(MustDesc("exporter_status", "exporter status"), 1)});
  Registry registry;
  ASSERT_FALSE(registry.Register(collector));
  // Accepted again because the collector describes nothing; it then runs twice, and the second
  // run's sample is the duplicate.
  ASSERT_FALSE(registry.Register(collector));
  const auto gathered = registry.Gather();
  EXPECT_EQ(Text(gathered),
            "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n");
  EXPECT_EQ(Messages(gathered), (std::vector<std::string>{"collected metric exporter_status was collected before "
                                                          "with the same name and label values"}));
}

// Builds every descriptor afresh and keeps none, so a dropped sample's descriptor is freed at once and
// its memory is likely reused for the next one.
class FreshDescCollector final : public Collector {
 public:
  void Describe(DescSink& /*sink*/) const override {}
  void Collect(SampleSink& sink) const override {
    sink.Send(MustSample(MustDesc("x", "h"), 1));
    sink.Send(MustSample(MustDesc("x", "h"), 2, {}, Kind::kCounter));  // dropped
    // If a descriptor were recognised by an address remembered from the dropped sample, y could be
    // taken for x here and end up in the wrong family.
    sink.Send(MustSample(MustDesc("y", "h"), 3));
  }
};

TEST(Gather, AFreedDescriptorIsNotMistakenForTheNextOne) {
  Registry registry;
  ASSERT_FALSE(registry.Register(std::make_shared<FreshDescCollector>()));
  const auto gathered = registry.Gather();
  EXPECT_EQ(Text(gathered), "# HELP x h\n# TYPE x gauge\nx 1\n# HELP y h\n# TYPE y gauge\ny 3\n");
  EXPECT_EQ(gathered.errors.size(), 1U);
}

// Sends one sample before it throws, to show what becomes of a partly finished collection.
class ThrowingCollector final : public Collector {
 public:
  void Describe(DescSink& /*sink*/) const override {}
  void Collect(SampleSink& sink) const override {
    sink.Send(MustSample(MustDesc("before_throw", "h"), 1));
    throw std::runtime_error("connection lost");
  }
};

TEST(Gather, ACollectorThatThrowsBecomesAnError) {
  Registry registry;
  ASSERT_FALSE(registry.Register(std::make_shared<ThrowingCollector>()));
  ASSERT_FALSE(registry.Register(Fixed({MustSample(MustDesc("after", "h"), 1)})));
  const auto gathered = registry.Gather();
  EXPECT_EQ(Messages(gathered), (std::vector<std::string>{"collector failed: connection lost"}));
  // before_throw and after: what was sent before the exception is kept, and the other collector
  // still contributes.
  EXPECT_EQ(gathered.families.size(), 2U);
}

// Describes the same descriptor it later sends, which gives Register a name to check.
class DescribingCollector final : public Collector {
 public:
  explicit DescribingCollector(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}
  void Describe(DescSink& sink) const override { sink.Send(desc_); }
  void Collect(SampleSink& sink) const override { sink.Send(MustSample(desc_, 1)); }

 private:
  std::shared_ptr<const Desc> desc_;
};

TEST(Register, RefusesACheckedCollectorWhoseNameIsTakenAndAlwaysAcceptsUncheckedOnes) {
  Registry registry;
  EXPECT_FALSE(registry.Register(std::make_shared<DescribingCollector>(MustDesc("m", "h"))));
  // The help differs, but the name alone is enough for the refusal, as the message shows.
  const auto refused = registry.Register(std::make_shared<DescribingCollector>(MustDesc("m", "other")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "a collector registered before already describes metric \"m\"");
  // Describes nothing, so the taken name m goes unnoticed until its sample collides in Gather.
  EXPECT_FALSE(registry.Register(Fixed({MustSample(MustDesc("m", "h"), 2)})));
  EXPECT_TRUE(registry.Register(nullptr));

  const auto gathered = registry.Gather();
  EXPECT_EQ(Text(gathered), "# HELP m h\n# TYPE m gauge\nm 1\n");  // the refused collector did not run
  EXPECT_EQ(gathered.errors.size(), 1U);                           // the unchecked one's copy of m
}

}  // namespace
}  // namespace corvane::expo
