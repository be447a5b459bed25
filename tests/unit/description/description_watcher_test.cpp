// The event watcher with the description follower over a fake hypervisor: what it reads when its event connection opens
// and after each event, how it reopens that connection, and that every callback registered on a connection is given
// back, with its data, however the connection ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "unit/metrics/description_watch.hpp"
#include "unit/metrics/fake_libvirt.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Titles = std::map<std::string, std::string>;

constexpr const char* kWeb = "8d2f0c1e-0000-4000-8000-000000000001";
constexpr const char* kDb = "8d2f0c1e-0000-4000-8000-000000000002";
constexpr const char* kCache = "8d2f0c1e-0000-4000-8000-000000000003";

constexpr const char* kOpenFailed = "ERROR Failed to open the event connection for domain descriptions: ";
constexpr const char* kClosed = "ERROR Event connection for domain descriptions closed; reopening it";
constexpr const char* kRefused = "ERROR Failed to register the domain events of the event connection";
constexpr const char* kReopened = "INFO Event connection for domain descriptions reopened";

std::string Xml(const std::string& name, const std::string& uuid, const std::string& title) {
  return "<domain type='kvm'><name>" + name + "</name><uuid>" + uuid + "</uuid><title>" + title + "</title></domain>";
}

FakeLibvirt::Domain Defined(const std::string& name, const std::string& uuid, const std::string& title) {
  return {.name = name, .params = {}, .uuid = uuid, .xml = Xml(name, uuid, title)};
}

class DescriptionWatcherTest : public ::testing::Test {
 protected:
  DescriptionWatcherTest() {
    hv_->domains = {Defined("web", kWeb, "Web"), Defined("db", kDb, "Database")};
    request_.domain = true;
    request_.enabled = true;
  }

  // Back-offs short enough to reopen at once; no full read again during a test.
  void Start() { watcher_.emplace("test:///default", request_, hv_, metrics::RefreshTimes{10min, 1ms, 4ms}); }
  // Stops the watcher: by then everything it obtained is given back, the connection closed last.
  void Stop() {
    watcher_.reset();
    hv_->ExpectAllReleased();
  }

  // The title of each domain the watcher knows, by name.
  [[nodiscard]] Titles Known() const {
    Titles titles;
    for (const auto& domain : watcher_->Known().domains) titles[domain->name] = domain->domain->back();
    return titles;
  }
  [[nodiscard]] bool KnowsOnly(const Titles& titles) const {
    return Eventually([&] { return Known() == titles; }, 10s);
  }
  [[nodiscard]] long Calls(const std::string& call) const {
    const auto calls = hv_->Calls();
    return std::count(calls.begin(), calls.end(), call);
  }

  LogCapture log_;  // first: it outlives the watcher's threads
  std::shared_ptr<FakeLibvirt> hv_ = std::make_shared<FakeLibvirt>();
  metrics::InfoRequest request_;
  std::optional<DescriptionWatch> watcher_;
};

// Every description is read when the connection opens, after the event loop is registered; an event reads
// its own domain again, and only that one; an undefined domain leaves the cache.
TEST_F(DescriptionWatcherTest, ReadsAllAtOpenAndADomainAgainAfterItsEvent) {
  Start();
  ASSERT_TRUE(KnowsOnly({{"web", "Web"}, {"db", "Database"}}));
  const auto calls = hv_->Calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[0], "register event loop");
  EXPECT_EQ(calls[1], "open");

  const struct {
    const char* event;
    std::function<void()> fire;
  } events[] = {
      {"started", [&] { hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_STARTED); }},
      {"device added", [&] { hv_->FireDevice(VIR_DOMAIN_EVENT_ID_DEVICE_ADDED, kWeb, "net1"); }},
      {"device removed", [&] { hv_->FireDevice(VIR_DOMAIN_EVENT_ID_DEVICE_REMOVED, kWeb, "net1"); }},
      {"metadata changed", [&] { hv_->FireMetadataChange(kWeb); }},
  };
  for (const auto& event : events) {
    const std::string title = std::string("Web after ") + event.event;
    hv_->Edit([&] { hv_->domains[0].xml = Xml("web", kWeb, title); });
    event.fire();
    EXPECT_TRUE(KnowsOnly({{"web", title}, {"db", "Database"}})) << event.event;
  }
  EXPECT_EQ(Calls("xml db"), 1) << "an event on one domain read another";

  hv_->Edit([&] { hv_->domains.push_back(Defined("cache", kCache, "Cache")); });
  hv_->FireLifecycle(kCache, VIR_DOMAIN_EVENT_DEFINED);
  ASSERT_TRUE(KnowsOnly({{"web", "Web after metadata changed"}, {"db", "Database"}, {"cache", "Cache"}}));
  ASSERT_TRUE(Eventually([&] { return Calls("free domain cache") == 1; }, 10s)) << "its handle is still out";
  hv_->Edit([&] { hv_->domains.pop_back(); });
  hv_->FireLifecycle(kCache, VIR_DOMAIN_EVENT_UNDEFINED);
  EXPECT_TRUE(KnowsOnly({{"web", "Web after metadata changed"}, {"db", "Database"}}));

  Stop();
  EXPECT_THAT(log_.Lines(), ::testing::IsEmpty());
}

// Pauses, resumes, shutdowns, crashes and guest suspends come by the hundred under load and change nothing
// a description says: they read nothing. A stop, and a pause or resume that reverted to a snapshot, do.
TEST_F(DescriptionWatcherTest, OnlyLifecycleEventsThatCanChangeADescriptionReadItAgain) {
  Start();
  ASSERT_TRUE(KnowsOnly({{"web", "Web"}, {"db", "Database"}}));
  const struct {
    int event;
    int detail;
    bool reads;
  } cases[] = {
      {VIR_DOMAIN_EVENT_SUSPENDED, VIR_DOMAIN_EVENT_SUSPENDED_PAUSED, false},
      {VIR_DOMAIN_EVENT_RESUMED, VIR_DOMAIN_EVENT_RESUMED_UNPAUSED, false},
      {VIR_DOMAIN_EVENT_SUSPENDED, VIR_DOMAIN_EVENT_SUSPENDED_IOERROR, false},
      {VIR_DOMAIN_EVENT_SHUTDOWN, VIR_DOMAIN_EVENT_SHUTDOWN_FINISHED, false},
      {VIR_DOMAIN_EVENT_PMSUSPENDED, VIR_DOMAIN_EVENT_PMSUSPENDED_MEMORY, false},
      {VIR_DOMAIN_EVENT_CRASHED, VIR_DOMAIN_EVENT_CRASHED_PANICKED, false},
      {VIR_DOMAIN_EVENT_STOPPED, VIR_DOMAIN_EVENT_STOPPED_DESTROYED, true},
      {VIR_DOMAIN_EVENT_SUSPENDED, VIR_DOMAIN_EVENT_SUSPENDED_FROM_SNAPSHOT, true},
      {VIR_DOMAIN_EVENT_RESUMED, VIR_DOMAIN_EVENT_RESUMED_FROM_SNAPSHOT, true},
  };
  std::string web = "Web";
  int round = 0;
  for (const auto& c : cases) {
    const long reads = Calls("xml web");
    const std::string title = "Web " + std::to_string(++round);
    const std::string db = "Database " + std::to_string(round);
    hv_->Edit([&] {
      hv_->domains[0].xml = Xml("web", kWeb, title);
      hv_->domains[1].xml = Xml("db", kDb, db);
    });
    hv_->FireLifecycle(kWeb, c.event, c.detail);
    // Events are handed over in order: once db's is read, web's has been seen.
    hv_->FireLifecycle(kDb, VIR_DOMAIN_EVENT_STARTED);
    if (c.reads) web = title;
    ASSERT_TRUE(KnowsOnly({{"web", web}, {"db", db}})) << "event " << c.event << ", detail " << c.detail;
    EXPECT_EQ(Calls("xml web"), reads + (c.reads ? 1 : 0)) << "event " << c.event << ", detail " << c.detail;
  }
  Stop();
}

// Opens that fail are retried with a back-off and logged once, not once a try; the first that succeeds
// reads everything.
TEST_F(DescriptionWatcherTest, FailedOpensLogOneLineUntilItOpensAndReadsAll) {
  hv_->failing_opens = 4;
  Start();
  ASSERT_TRUE(KnowsOnly({{"web", "Web"}, {"db", "Database"}}));
  Stop();
  EXPECT_EQ(Calls("open"), 5);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(kOpenFailed + FakeLibvirt::ErrorText(
                                            "Failed to connect socket to '/nonexistent': No such file or directory"),
                          kReopened));
}

// A connection that closes on its own is reopened: every callback of the old one deregistered, its data
// freed once, the new one's registered afresh, and every description read again.
TEST_F(DescriptionWatcherTest, AClosedConnectionIsReopenedAndEverythingReadAgain) {
  Start();
  ASSERT_TRUE(KnowsOnly({{"web", "Web"}, {"db", "Database"}}));
  hv_->Edit([&] { hv_->domains[1].xml = Xml("db", kDb, "Database while closed"); });
  hv_->FireClose(VIR_CONNECT_CLOSE_REASON_EOF);
  ASSERT_TRUE(KnowsOnly({{"web", "Web"}, {"db", "Database while closed"}}));

  const auto old = hv_->RegistrationsOf(1);
  EXPECT_EQ(old.size(), 8U) << "seven domain events and the close callback";
  for (const auto& reg : old) EXPECT_TRUE(reg.deregistered && reg.freed) << "event " << reg.event_id;
  const auto now = hv_->RegistrationsOf(2);
  EXPECT_EQ(now.size(), 8U);
  for (const auto& reg : now) EXPECT_FALSE(reg.freed) << "event " << reg.event_id;
  Stop();
  EXPECT_THAT(log_.Lines(), ElementsAre(kClosed, kReopened));
}

// A registration that fails does not take its callback's data: the watcher keeps and frees it (the
// sanitizer build's leak check finds it otherwise), gives back the callbacks that did register, and opens
// a new connection. Refused: a domain event's registration, then the close callback's.
class RefusedRegistration : public DescriptionWatcherTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedRegistration, IsLoggedAndTheConnectionOpenedAgain) {
  hv_->refused_registration = GetParam();
  Start();
  ASSERT_TRUE(KnowsOnly({{"web", "Web"}, {"db", "Database"}}));
  const auto refused = hv_->RegistrationsOf(1);
  EXPECT_EQ(refused.size(), 7U);
  for (const auto& reg : refused) EXPECT_TRUE(reg.deregistered) << "event " << reg.event_id;
  EXPECT_EQ(hv_->RegistrationsOf(2).size(), 8U);
  Stop();
  EXPECT_THAT(log_.Lines(), ElementsAre(kRefused, kReopened));
}

INSTANTIATE_TEST_SUITE_P(DomainEventOrCloseCallback, RefusedRegistration, ::testing::Values(4, 8));

}  // namespace
}  // namespace corvane::testing
