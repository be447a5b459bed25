// The event counter over a fake hypervisor: every event it follows lands in its family with libvirt's
// names, the disk behind an I/O error's device alias is found, the gauge follows the event connection while
// the counts outlive it, gone domains leave, and what the bound drops is logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/events/event_counter.hpp"
#include "metrics/events/event_families.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "unit/metrics/fake_libvirt.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWeb = "8d2f0c1e-0000-4000-8000-000000000001";
constexpr const char* kDb = "8d2f0c1e-0000-4000-8000-000000000002";

// A running domain's description as libvirt gives it: each disk with its target and device alias.
constexpr const char* kWebXml =
    "<domain type='kvm'><name>web</name><devices>"
    "<disk type='file' device='disk'><source file='/images/web.qcow2'/><target dev='vda'/>"
    "<alias name='virtio-disk0'/></disk>"
    "<disk type='file' device='disk'><source file='/images/web-data.qcow2'/><target dev='vdb'/>"
    "<alias name='virtio-disk1'/></disk>"
    "</devices></domain>";

// Runs a real EventWatcher and EventCountFollower over the fake hypervisor. An event fired at hv_
// reaches the follower through the watcher and is added to counts_, which Exposition() renders as
// a scrape would. Each test calls Start() first, because counts_ is null until then.
class EventCounterTest : public ::testing::Test {
 protected:
  // The order matters to the tests that remove domains: db is last, so the first pop_back takes db
  // and the second takes web.
  EventCounterTest() {
    hv_->domains = {{.name = "web", .params = {}, .uuid = kWeb, .xml = kWebXml},
                    {.name = "db", .params = {}, .uuid = kDb, .xml = "<domain><name>db</name></domain>"}};
  }

  // The fixture keeps its own reference to the counts, so they can be read while the watcher runs
  // and while its connection is down. The follower and the watcher must be given the same wake
  // signal and hypervisor. The refresh times leave ten minutes between full reads and retry a
  // failed open after 1 to 4 ms.
  void Start(metrics::EventCountLimits limits = {}) {
    counts_ = std::make_shared<metrics::EventCounts>(limits);
    auto follower = std::make_shared<metrics::EventCountFollower>(counts_, hv_, wake_);
    watcher_.emplace("test:///default", hv_, wake_, std::vector<std::shared_ptr<metrics::EventFollower>>{follower},
                     metrics::RefreshTimes{10min, 1ms, 4ms});
  }
  // The watcher must be gone before the check, as a running one still holds its connection and
  // callbacks.
  void Stop() {
    watcher_.reset();
    hv_->ExpectAllReleased();
  }

  // Counts the entries of the fake's call log that equal the text exactly.
  [[nodiscard]] long Calls(const std::string& call) const {
    const auto calls = hv_->Calls();
    return std::count(calls.begin(), calls.end(), call);
  }
  // Builds new registries on each call, so whatever carries over from one exposition to the next
  // comes from counts_.
  [[nodiscard]] std::string Exposition() const {
    exporter::Registry sources;
    sources.Register(std::make_shared<metrics::EventCollector>(counts_));
    expo::Registry registry;
    // A pointer without ownership to the local sources, which is declared first and so outlives
    // the registry.
    EXPECT_FALSE(registry.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
    return expo::ServeMetrics(registry, "", {}, expo::ScrapeContext("")).body;
  }
  // Whether the exposition soon has (or, with `has` false, soon lacks) `text`.
  [[nodiscard]] bool Shows(const std::string& text, bool has = true) const {
    // Events are counted on the watcher's side, not by the time a Fire call returns, so the tests
    // poll for up to ten seconds. With has false, the comparison turns round and the poll ends at
    // the first exposition without the text.
    return Eventually([&] { return (Exposition().find(text) != std::string::npos) == has; }, 10s);
  }

  LogCapture log_;  // first: it outlives the watcher's threads
  std::shared_ptr<FakeLibvirt> hv_ = std::make_shared<FakeLibvirt>();
  std::shared_ptr<metrics::WakeSignal> wake_ = std::make_shared<metrics::WakeSignal>();
  std::shared_ptr<metrics::EventCounts> counts_;
  // Declared last and so destroyed first: when a failed ASSERT leaves a test before Stop(), the
  // watcher still ends before the members it uses.
  std::optional<metrics::EventWatcher> watcher_;
};

TEST_F(EventCounterTest, EveryFollowedEventCountsInItsFamily) {
  Start();
  // Nothing may be fired before this: an event that comes while the connection is not open is not
  // counted.
  ASSERT_TRUE(Shows("libvirt_events_connection_up 1"));
  hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_SUSPENDED, VIR_DOMAIN_EVENT_SUSPENDED_IOERROR);
  hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_STARTED, VIR_DOMAIN_EVENT_STARTED_BOOTED);
  // The same domain, event and detail as the line before, so it raises that series to 2 instead of
  // adding one.
  hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_STARTED, VIR_DOMAIN_EVENT_STARTED_BOOTED);
  hv_->FireLifecycle(kDb, VIR_DOMAIN_EVENT_CRASHED, 7);  // a detail this libvirt does not name
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_REBOOT, kWeb);
  // The event names the disk by its device alias. kWebXml gives virtio-disk1 to the disk with
  // target vdb, so the series must say target_device="vdb"; the alias itself appears nowhere in
  // the exposition.
  hv_->FireEvent<virConnectDomainEventIOErrorReasonCallback>(VIR_DOMAIN_EVENT_ID_IO_ERROR_REASON, kWeb,
                                                             "/images/web-data.qcow2", "virtio-disk1",
                                                             VIR_DOMAIN_EVENT_IO_ERROR_PAUSE, "enospc");
  hv_->FireEvent<virConnectDomainEventWatchdogCallback>(VIR_DOMAIN_EVENT_ID_WATCHDOG, kWeb,
                                                        VIR_DOMAIN_EVENT_WATCHDOG_PAUSE);
  // Here the event's own disk name, vda[1], is the label as it stands, with no alias to look up.
  // The path, the threshold of 1024 and the excess of 12 do not become labels, which would
  // otherwise make a new series for each value.
  hv_->FireEvent<virConnectDomainEventBlockThresholdCallback>(VIR_DOMAIN_EVENT_ID_BLOCK_THRESHOLD, kDb, "vda[1]",
                                                              "/images/db.qcow2", 1024ULL, 12ULL);
  hv_->FireEvent<virConnectDomainEventMemoryFailureCallback>(VIR_DOMAIN_EVENT_ID_MEMORY_FAILURE, kDb,
                                                             VIR_DOMAIN_EVENT_MEMORY_FAILURE_RECIPIENT_GUEST,
                                                             VIR_DOMAIN_EVENT_MEMORY_FAILURE_ACTION_INJECT, 0U);
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_CONTROL_ERROR, kDb);

  // The I/O error needs the domain's description to turn its alias into a disk, so the test waits
  // for that family before it compares the whole text, which it does once and without polling.
  ASSERT_TRUE(Shows("libvirt_domain_io_error_events_total"));
  // The gatherer sorts families and label names.
  EXPECT_EQ(Exposition(),
            "# HELP libvirt_domain_block_threshold_events_total Block thresholds the domain's disks crossed that"
            " corvane heard since it started.\n"
            "# TYPE libvirt_domain_block_threshold_events_total counter\n"
            "libvirt_domain_block_threshold_events_total{host=\"node1\",target_device=\"vda[1]\",vm=\"db\"} 1\n"
            "# HELP libvirt_domain_control_error_events_total Errors of libvirt's control of the domain that"
            " corvane heard since it started.\n"
            "# TYPE libvirt_domain_control_error_events_total counter\n"
            "libvirt_domain_control_error_events_total{host=\"node1\",vm=\"db\"} 1\n"
            "# HELP libvirt_domain_io_error_events_total Disk I/O errors of the domain that corvane heard since"
            " it started, by disk, action and reason.\n"
            "# TYPE libvirt_domain_io_error_events_total counter\n"
            "libvirt_domain_io_error_events_total{action=\"pause\",host=\"node1\",reason=\"enospc\",source_file="
            "\"/images/web-data.qcow2\",target_device=\"vdb\",vm=\"web\"} 1\n"
            "# HELP libvirt_domain_lifecycle_events_total Lifecycle events of the domain that corvane heard"
            " since it started, by event and detail.\n"
            "# TYPE libvirt_domain_lifecycle_events_total counter\n"
            "libvirt_domain_lifecycle_events_total{detail=\"7\",event=\"crashed\",host=\"node1\",vm=\"db\"} 1\n"
            "libvirt_domain_lifecycle_events_total{detail=\"booted\",event=\"started\",host=\"node1\",vm=\"web\"}"
            " 2\n"
            "libvirt_domain_lifecycle_events_total{detail=\"ioerror\",event=\"suspended\",host=\"node1\",vm=\"web"
            "\"} 1\n"
            "# HELP libvirt_domain_memory_failure_events_total Memory failures of the domain that corvane heard"
            " since it started, by recipient and action.\n"
            "# TYPE libvirt_domain_memory_failure_events_total counter\n"
            "libvirt_domain_memory_failure_events_total{action=\"inject\",host=\"node1\",recipient=\"guest\","
            "vm=\"db\"} 1\n"
            "# HELP libvirt_domain_reboot_events_total Reboots of the domain that corvane heard since it"
            " started.\n"
            "# TYPE libvirt_domain_reboot_events_total counter\n"
            "libvirt_domain_reboot_events_total{host=\"node1\",vm=\"web\"} 1\n"
            "# HELP libvirt_domain_watchdog_events_total Watchdog firings of the domain that corvane heard since"
            " it started, by action.\n"
            "# TYPE libvirt_domain_watchdog_events_total counter\n"
            "libvirt_domain_watchdog_events_total{action=\"pause\",host=\"node1\",vm=\"web\"} 1\n"
            "# HELP libvirt_events_connection_up Whether corvane's event connection to libvirt is open (1) or"
            " not (0): events while it is not are not counted.\n"
            "# TYPE libvirt_events_connection_up gauge\n"
            "libvirt_events_connection_up 1\n");
  Stop();
}

// The gauge says whether events are heard; the counts outlive the connection, and counting goes on after
// it is reopened.
TEST_F(EventCounterTest, CountsOutliveTheEventConnection) {
  // One watcher and one set of counts last through the whole test; what changes is whether the
  // fake lets a connection open.
  Start();
  ASSERT_TRUE(Shows("libvirt_events_connection_up 1"));
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_REBOOT, kWeb);
  ASSERT_TRUE(Shows("libvirt_domain_reboot_events_total{host=\"node1\",vm=\"web\"} 1"));

  // Opens must fail before the connection closes. With a back-off of a few milliseconds the
  // watcher would otherwise reopen at once, and the gauge could pass through 0 between two polls.
  hv_->Edit([&] { hv_->open_fails = true; });
  hv_->FireClose(VIR_CONNECT_CLOSE_REASON_EOF);
  ASSERT_TRUE(Shows("libvirt_events_connection_up 0"));
  EXPECT_THAT(Exposition(), HasSubstr("libvirt_domain_reboot_events_total{host=\"node1\",vm=\"web\"} 1"));

  // Nothing has to prompt the watcher: it keeps retrying, and the next try succeeds.
  hv_->Edit([&] { hv_->open_fails = false; });
  ASSERT_TRUE(Shows("libvirt_events_connection_up 1"));
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_REBOOT, kWeb);
  // The 2 is one reboot from before the close and one from after it. Counts that began again with
  // the new connection would show 1.
  EXPECT_TRUE(Shows("libvirt_domain_reboot_events_total{host=\"node1\",vm=\"web\"} 2"));
  Stop();
  // A superset, because the failed opens in between may log lines of their own.
  EXPECT_THAT(log_.Lines(),
              ::testing::IsSupersetOf({std::string("ERROR Event connection for domain events closed; reopening it"),
                                       std::string("INFO Event connection for domain events reopened"),
                                       std::string("INFO Counting domain events again; those while the event "
                                                   "connection was closed are lost")}));
}

// An undefined domain, or a transient one that stopped, leaves (here at once: no retention); a persistent
// domain that stopped stays.
TEST_F(EventCounterTest, GoneDomainsLeaveAndStoppedOnesStay) {
  // With a retention of zero a gone domain's series can leave at once, and the bound of 100 is far
  // above what this test makes, so a missing series is never one that was dropped.
  Start({.max_series = 100, .retention = 0ms});
  ASSERT_TRUE(Shows("libvirt_events_connection_up 1"));
  hv_->FireLifecycle(kDb, VIR_DOMAIN_EVENT_STARTED, VIR_DOMAIN_EVENT_STARTED_BOOTED);
  // web stops but is still among the fake's domains, which is what makes it persistent here.
  hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_STOPPED, VIR_DOMAIN_EVENT_STOPPED_DESTROYED);
  // One listing at open, one for the stopped domain.
  ASSERT_TRUE(Eventually([&] { return Calls("free domains") == 2; }, 10s));
  // The wait above matters: until the second listing has been given back, the watcher may not have
  // decided about web, and finding its series would prove nothing.
  EXPECT_THAT(Exposition(), HasSubstr("event=\"stopped\",host=\"node1\",vm=\"web\"}"));

  // The domain goes before its event is fired, so the listing that the stop causes no longer finds
  // it.
  hv_->Edit([&] { hv_->domains.pop_back(); });  // db was transient
  hv_->FireLifecycle(kDb, VIR_DOMAIN_EVENT_STOPPED, VIR_DOMAIN_EVENT_STOPPED_SHUTDOWN);
  EXPECT_TRUE(Shows("vm=\"db\"}", false));
  hv_->Edit([&] { hv_->domains.pop_back(); });
  // An undefined event this time, the other way for a domain to leave.
  hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_UNDEFINED, VIR_DOMAIN_EVENT_UNDEFINED_REMOVED);
  EXPECT_TRUE(Shows("vm=\"web\"}", false));
  Stop();
}

// Past the bound a new series is dropped; the drop is logged at error level, at most once a minute.
TEST_F(EventCounterTest, TheBoundDropsNewSeriesAndSaysSo) {
  // One series may exist, and the long retention keeps it from leaving and making room during the
  // test.
  Start({.max_series = 1, .retention = 10min});
  ASSERT_TRUE(Shows("libvirt_events_connection_up 1"));
  // The first reboot takes the only place. The one for db would need a second series and is
  // dropped, while the next for web falls into the series that exists and raises it to 2: the
  // bound limits series, not events.
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_REBOOT, kWeb);
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_REBOOT, kDb);
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_REBOOT, kWeb);
  constexpr const char* kDropped = "ERROR Dropped 1 domain events: the bound of 1 event series is reached";
  ASSERT_TRUE(Eventually([&] { return !log_.Lines().empty() && log_.Lines().back() == kDropped; }, 10s));
  // The domain is known but the family is new, so this too needs a second series and is dropped:
  // the bound is shared by the families, not counted for each.
  hv_->FireEvent<virConnectDomainEventGenericCallback>(VIR_DOMAIN_EVENT_ID_CONTROL_ERROR, kWeb);
  EXPECT_THAT(Exposition(), HasSubstr("libvirt_domain_reboot_events_total{host=\"node1\",vm=\"web\"} 2"));
  EXPECT_THAT(Exposition(), Not(HasSubstr("vm=\"db\"}")));
  Stop();
  const auto lines = log_.Lines();
  // A report of the control error's drop would also say 1 event and read just the same, so a
  // second line within the minute would make this count 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDropped), 1) << "within the minute, once";
}

}  // namespace
}  // namespace corvane::testing
