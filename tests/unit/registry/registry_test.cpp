/*
 * Follows samples from the sources in an exporter registry to a plain sink, to gathered families
 * and to the text of an HTTP answer. A sink sees sources in the order they were registered,
 * whereas gathered families come out sorted. Sources may be added while a gather is running, which
 * a gated source makes repeatable. One test fills the process-wide default registry; the others
 * build their own, so that they do not see each other's sources.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "lib/expo/text.hpp"
#include "metrics/base/base_metrics.hpp"
#include "metrics/status.hpp"

namespace corvane {
namespace {

// A stand-in for the hypervisor collector: the same family, fed from a fixed list of domains.
class DomainSource final : public exporter::Metric {
 public:
  using Domain = std::vector<std::string>;  // host, vm
  explicit DomainSource(std::vector<std::pair<Domain, double>> domains) : domains_(std::move(domains)) {}
  void Collect(expo::SampleSink& sink) const override {
    for (const auto& [labels, value] : domains_) cpu_.collect(sink, labels, value);
  }

 private:
  metrics::baseMetrics cpu_{"libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}};
  std::vector<std::pair<Domain, double>> domains_;
};

// Renders the families only; errors of the gather do not show here, so tests check them
// separately.
std::string Text(const expo::Gathered& gathered) {
  std::string out;
  expo::EncodeText(gathered.families, out);
  return out;
}

TEST(Registry, ExposesTheStatusSample) {
  // The default registry outlives this test, and the body below is compared in full: another
  // source in it that sends samples would make this test fail.
  exporter::DefaultRegistry().Register(metrics::NewStatus("exporter_status", "exporter status", {}));
  expo::Registry promReg;
  exporter::RegisterPrometheus(promReg);

  const auto answer = expo::ServeMetrics(promReg, "", {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n");
}

TEST(Registry, SourcesRunInOrderAndFamiliesComeOutByName) {
  exporter::Registry registry;
  registry.Register(std::make_shared<DomainSource>(std::vector<std::pair<DomainSource::Domain, double>>{
      {{"node", "web"}, 250000000}, {{"Node", "db"}, 1}, {{"node", "Db"}, 1500000000}}));
  registry.Register(metrics::NewStatus("exporter_status", "exporter status", {}));
  EXPECT_EQ(registry.GetMetrics().size(), 2U);

  // The sink sees the hypervisor samples first, in the order sent, then the status.
  struct Recorder final : expo::SampleSink {
    void Send(expo::Sample sample) override { names.push_back(sample.desc().name()); }
    std::vector<std::string> names;
  } recorder;
  registry.Collect(recorder);
  EXPECT_EQ(recorder.names,
            (std::vector<std::string>{"libvirtd_cpu_usage_seconds_total", "libvirtd_cpu_usage_seconds_total",
                                      "libvirtd_cpu_usage_seconds_total", "exporter_status"}));

  // The aliasing constructor with an empty owner gives a pointer that refers to the local registry
  // but never deletes it. The registry must therefore outlive the gather.
  const auto gathered = expo::GatherFrom(std::vector<std::shared_ptr<const expo::Collector>>{
      std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &registry)});
  EXPECT_TRUE(gathered.errors.empty());
  // Samples are sorted by label values, with capitals before small letters: "Node" precedes
  // "node", and within "node" "Db" precedes "web", although "web" was sent first. Large values
  // take exponent form, so 250000000 becomes 2.5e+08.
  EXPECT_EQ(Text(gathered), R"(# HELP exporter_status exporter status
# TYPE exporter_status gauge
exporter_status 1
# HELP libvirtd_cpu_usage_seconds_total Total CPU usage in seconds.
# TYPE libvirtd_cpu_usage_seconds_total gauge
libvirtd_cpu_usage_seconds_total{host="Node",vm="db"} 1
libvirtd_cpu_usage_seconds_total{host="node",vm="Db"} 1.5e+09
libvirtd_cpu_usage_seconds_total{host="node",vm="web"} 2.5e+08
)");
}

TEST(Registry, DescribesNothingAndHoldsASourceRegisteredTwiceTwice) {
  const auto status = metrics::NewStatus("exporter_status", "exporter status", {});
  auto registry = std::make_shared<exporter::Registry>();
  struct Counter final : expo::DescSink {
    void Send(std::shared_ptr<const expo::Desc> /*desc*/) override { ++count; }
    int count = 0;
  } described;
  registry->Describe(described);
  EXPECT_EQ(described.count, 0);

  registry->Register(status);
  registry->Register(status);
  // A null source is ignored: the count below stays at two.
  registry->Register(nullptr);
  EXPECT_EQ(registry->GetMetrics().size(), 2U);

  expo::Registry promReg;
  // A false result means that the registration was accepted. The registry describes nothing, so
  // the duplicate comes to light only when samples are gathered, and then the whole answer becomes
  // a 500.
  ASSERT_FALSE(promReg.Register(registry));
  const auto answer = expo::ServeMetrics(promReg, "", {});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            "An error has occurred while serving metrics:\n\ncollected metric exporter_status was "
            "collected before with the same name and label values\n");
}

// A source that holds gathers until the test lets them go, and tells when the first one arrived.
class GateSource final : public exporter::Metric {
 public:
  void Collect(expo::SampleSink& /*sink*/) const override {
    // A promise can be set only once and a second set_value would throw, yet Collect runs again in
    // the test's second gather.
    std::call_once(entered_once_, [&] { entered_.set_value(); });
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and an Open that came first. The gate never closes
    // again, so later gathers pass straight through.
    opened_cv_.wait(lock, [&] { return opened_; });
  }
  void WaitUntilEntered() { entered_future_.wait(); }
  void Open() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between its
      // check of the flag and its sleep.
      const std::lock_guard lock(mu_);
      opened_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  // Collect is const, so everything it locks, signals or waits on has to be mutable.
  mutable std::once_flag entered_once_;
  mutable std::promise<void> entered_;
  // Must stay declared after entered_: members are initialised in declaration order, and this one
  // calls into the promise.
  std::future<void> entered_future_ = entered_.get_future();
  mutable std::mutex mu_;
  mutable std::condition_variable opened_cv_;
  bool opened_ = false;
};

TEST(Registry, ASourceRegisteredDuringAGatherJoinsFromTheNextOne) {
  auto registry = std::make_shared<exporter::Registry>();
  auto gate = std::make_shared<GateSource>();
  registry->Register(gate);
  expo::Registry promReg;
  ASSERT_FALSE(promReg.Register(registry));

  // std::launch::async is required: a deferred task would start only at get(), and
  // WaitUntilEntered would block forever.
  auto running = std::async(std::launch::async, [&] { return promReg.Gather(); });
  gate->WaitUntilEntered();
  // The gather is inside a source: registering must not wait for it.
  registry->Register(metrics::NewStatus("exporter_status", "exporter status", {}));
  // Opened only after Register has returned, so a Register that waited for the running gather
  // would hang the test here instead of passing.
  gate->Open();

  const auto first = running.get();
  // The gate sends no samples and the status source came too late for this gather, hence no
  // families at all.
  EXPECT_TRUE(first.families.empty());
  EXPECT_TRUE(first.errors.empty());
  const auto next = promReg.Gather();
  EXPECT_TRUE(next.errors.empty());
  EXPECT_EQ(Text(next), "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n");
}

// A source registered as a named part is sent only when the scrape's selection wants that part; sources
// without parts are always sent, and the registry lists every part once.
TEST(Registry, NamedPartsFollowTheSelection) {
  exporter::Registry registry;
  registry.Register(metrics::NewStatus("exporter_status", "exporter status", {}));
  registry.Register(exporter::NamedPart("info", metrics::NewStatus("info_status", "info", {})));
  registry.Register(exporter::NamedPart("self", metrics::NewStatus("self_status", "self", {})));
  registry.Register(exporter::NamedPart("self", metrics::NewStatus("other_self_status", "self", {})));
  // The status source has no part name and so is not listed; "self" was registered twice but
  // appears once.
  EXPECT_EQ(registry.Parts(), (std::vector<std::string_view>{"info", "self"}));

  using Mode = expo::PartSelection::Mode;
  // An empty selection wants everything. Naming a part that no source has, such as "cpu", is no
  // error: it leaves just the sources without a part.
  const std::vector<std::pair<expo::PartSelection, std::vector<std::string>>> cases = {
      {{}, {"exporter_status", "info_status", "self_status", "other_self_status"}},
      {{Mode::kOnly, {"self"}}, {"exporter_status", "self_status", "other_self_status"}},
      {{Mode::kAllBut, {"self"}}, {"exporter_status", "info_status"}},
      {{Mode::kOnly, {"cpu"}}, {"exporter_status"}},
  };
  for (const auto& [parts, names] : cases) {
    struct Recorder final : expo::SampleSink {
      void Send(expo::Sample sample) override { sent.push_back(sample.desc().name()); }
      std::vector<std::string> sent;
    } recorder;
    registry.CollectWithin(recorder, {.deadline = std::nullopt, .parts = parts});
    EXPECT_EQ(recorder.sent, names);
  }
}

}  // namespace
}  // namespace corvane
