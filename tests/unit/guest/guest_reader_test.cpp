// The guest reader over a fake hypervisor, through the event watcher as corvane runs it: the families of
// what the agents say, a domain without an agent channel or not running never asked, the agent's
// connect and disconnect events, a stopped domain leaving, and agents that never answer holding no scrape
// and no more than the reader's threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/guest/guest_families.hpp"
#include "metrics/guest/guest_follower.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "unit/metrics/fake_libvirt.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWeb = "8d2f0c1e-0000-4000-8000-000000000001";
constexpr const char* kDb = "8d2f0c1e-0000-4000-8000-000000000002";
constexpr const char* kPlain = "8d2f0c1e-0000-4000-8000-000000000003";
constexpr const char* kOff = "8d2f0c1e-0000-4000-8000-000000000004";

// A live description: running (an id) or not, with the agent's channel in `state` ("" for none).
std::string Xml(const std::string& name, bool running, const std::string& state) {
  std::string xml =
      "<domain type='kvm'" + std::string(running ? " id='7'" : "") + "><name>" + name + "</name><devices>";
  xml += "<channel type='unix'><target type='virtio' name='org.qemu.spice.0'/></channel>";
  if (!state.empty()) {
    xml += "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0' state='" + state + "'/></channel>";
  }
  return xml + "</devices></domain>";
}

std::vector<virTypedParameter> WebGuest() {
  return {UIntParam("user.count", 2),
          StringParam("os.id", "debian"),
          StringParam("os.name", "Debian GNU/Linux"),
          StringParam("os.version", "12 (bookworm)"),
          StringParam("os.machine", "x86_64"),
          StringParam("os.kernel-release", "6.1.0-58-amd64"),
          StringParam("timezone.name", "UTC"),
          StringParam("hostname", "web.example"),
          UIntParam("fs.count", 1),
          StringParam("fs.0.mountpoint", "/"),
          StringParam("fs.0.fstype", "ext4"),
          ULLongParam("fs.0.total-bytes", 1000),
          ULLongParam("fs.0.used-bytes", 950)};
}

metrics::GuestRequest Everything(std::chrono::nanoseconds interval) {
  metrics::GuestRequest request;
  request.filesystem = request.os = request.hostname = request.users = request.timezone = request.addresses = true;
  request.interval = interval;
  request.enabled = true;
  return request;
}

class GuestReaderTest : public ::testing::Test {
 protected:
  GuestReaderTest() {
    hv_->domains = {
        {.name = "web",
         .params = {},
         .uuid = kWeb,
         .xml = Xml("web", true, "connected"),
         .guest = WebGuest(),
         .interfaces = {{"eth0", "52:54:00:b3:ca:b6", {{"192.0.2.10", 24}}, {{"2001:db8::10", 64}}}}},
        {.name = "db", .params = {}, .uuid = kDb, .xml = Xml("db", true, "disconnected")},
        {.name = "plain", .params = {}, .uuid = kPlain, .xml = Xml("plain", true, "")},
        {.name = "off", .params = {}, .uuid = kOff, .xml = Xml("off", false, "connected")},
    };
  }

  void Start(std::chrono::nanoseconds interval = 10min) {
    store_ = std::make_shared<metrics::GuestStore>();
    auto follower = std::make_shared<metrics::GuestFollower>(Everything(interval), hv_, wake_, store_);
    watcher_.emplace("test:///default", hv_, wake_, std::vector<std::shared_ptr<metrics::EventFollower>>{follower},
                     metrics::RefreshTimes{10min, 1ms, 4ms});
  }
  // Stops the reader, waits for the asks it left to end and checks that all was given back.
  void Stop() {
    watcher_.reset();
    EXPECT_TRUE(Eventually([&] { return hv_->Idle(); }, 10s));
    hv_->ExpectAllReleased();
  }

  [[nodiscard]] long Calls(const std::string& prefix) const {
    const auto calls = hv_->Calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(prefix); });
  }
  [[nodiscard]] std::string Exposition() const {
    exporter::Registry sources;
    sources.Register(std::make_shared<metrics::GuestCollector>(store_));
    expo::Registry registry;
    EXPECT_FALSE(registry.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
    return expo::ServeMetrics(registry, "", {}, expo::ScrapeContext("")).body;
  }
  // Whether the exposition soon has (or, with `has` false, soon lacks) `text`.
  [[nodiscard]] bool Shows(const std::string& text, bool has = true) const {
    return Eventually([&] { return (Exposition().find(text) != std::string::npos) == has; }, 10s);
  }
  void AgentEvent(const char* uuid, int state) {
    hv_->FireEvent<virConnectDomainEventAgentLifecycleCallback>(
        VIR_DOMAIN_EVENT_ID_AGENT_LIFECYCLE, uuid, state, VIR_CONNECT_DOMAIN_EVENT_AGENT_LIFECYCLE_REASON_CHANNEL);
  }

  LogCapture log_;  // first: it outlives the watcher's threads
  std::shared_ptr<FakeLibvirt> hv_ = std::make_shared<FakeLibvirt>();
  std::shared_ptr<metrics::WakeSignal> wake_ = std::make_shared<metrics::WakeSignal>();
  std::shared_ptr<metrics::GuestStore> store_;
  std::optional<metrics::EventWatcher> watcher_;
};

// Every family of what web's agent said; db's agent is away, plain has no agent channel and off does not
// run: none of them is asked.
TEST_F(GuestReaderTest, WhatTheAgentsSayIsSentAsTheFamilies) {
  Start();
  ASSERT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1"));
  std::string text = Exposition();
  // The time of the read is the reader's: checked apart, then left out.
  const auto stamp = text.find("libvirt_domain_guest_last_read_timestamp_seconds{host=\"node1\",vm=\"web\"} ");
  ASSERT_NE(stamp, std::string::npos) << text;
  const auto end = text.find('\n', stamp);
  const double read_at = std::stod(text.substr(text.rfind(' ', end) + 1, end));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(read_at, now, 30);
  text.erase(stamp, end + 1 - stamp);
  EXPECT_EQ(text,
            "# HELP libvirt_domain_guest_address_info An IP address of an interface in the guest, as its guest agent"
            " last said (value 1).\n"
            "# TYPE libvirt_domain_guest_address_info gauge\n"
            "libvirt_domain_guest_address_info{address=\"192.0.2.10\",family=\"ipv4\",host=\"node1\",mac_address="
            "\"52:54:00:b3:ca:b6\",prefix=\"24\",target_device=\"eth0\",vm=\"web\"} 1\n"
            "libvirt_domain_guest_address_info{address=\"2001:db8::10\",family=\"ipv6\",host=\"node1\",mac_address="
            "\"52:54:00:b3:ca:b6\",prefix=\"64\",target_device=\"eth0\",vm=\"web\"} 1\n"
            "# HELP libvirt_domain_guest_agent_up Whether the last ask of the domain's guest agent was answered (1)"
            " or not (0).\n"
            "# TYPE libvirt_domain_guest_agent_up gauge\n"
            "libvirt_domain_guest_agent_up{host=\"node1\",vm=\"db\"} 0\n"
            "libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1\n"
            "# HELP libvirt_domain_guest_filesystem_size_bytes Size of a file system mounted in the guest, as its"
            " guest agent last said, in bytes.\n"
            "# TYPE libvirt_domain_guest_filesystem_size_bytes gauge\n"
            "libvirt_domain_guest_filesystem_size_bytes{fstype=\"ext4\",host=\"node1\",mountpoint=\"/\",vm=\"web\"}"
            " 1000\n"
            "# HELP libvirt_domain_guest_filesystem_used_bytes Bytes used of a file system mounted in the guest, as"
            " its guest agent last said.\n"
            "# TYPE libvirt_domain_guest_filesystem_used_bytes gauge\n"
            "libvirt_domain_guest_filesystem_used_bytes{fstype=\"ext4\",host=\"node1\",mountpoint=\"/\",vm=\"web\"}"
            " 950\n"
            "# HELP libvirt_domain_guest_info The guest's host name, OS, kernel, machine and time zone, as its guest"
            " agent last said; only the parts asked for are filled (value 1).\n"
            "# TYPE libvirt_domain_guest_info gauge\n"
            "libvirt_domain_guest_info{host=\"node1\",hostname=\"web.example\",kernel_release=\"6.1.0-58-amd64\","
            "machine=\"x86_64\",os_id=\"debian\",os_name=\"Debian GNU/Linux\",os_version=\"12 (bookworm)\","
            "timezone=\"UTC\",vm=\"web\"} 1\n"
            "# HELP libvirt_domain_guest_last_read_timestamp_seconds When the domain's guest agent last answered, in"
            " seconds since the Unix epoch.\n"
            "# TYPE libvirt_domain_guest_last_read_timestamp_seconds gauge\n"
            "# HELP libvirt_domain_guest_users Users logged in to the guest, as its guest agent last said.\n"
            "# TYPE libvirt_domain_guest_users gauge\n"
            "libvirt_domain_guest_users{host=\"node1\",vm=\"web\"} 2\n");
  Stop();
  EXPECT_EQ(Calls("guest info web 31"), 1);
  EXPECT_EQ(Calls("addresses web"), 1);
  EXPECT_EQ(Calls("guest info") + Calls("addresses"), 2);
}

// The agent's disconnect stops the asking and says so at once, keeping what the agent said; its connect
// asks at once. A stopped domain leaves.
TEST_F(GuestReaderTest, AgentEventsStartAndStopTheAskingAndAStoppedDomainLeaves) {
  Start();
  ASSERT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1"));
  AgentEvent(kWeb, VIR_CONNECT_DOMAIN_EVENT_AGENT_LIFECYCLE_STATE_DISCONNECTED);
  ASSERT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 0"));
  EXPECT_THAT(Exposition(), HasSubstr("libvirt_domain_guest_users{host=\"node1\",vm=\"web\"} 2"));

  hv_->Edit([&] {
    hv_->domains[1].guest = {UIntParam("user.count", 5)};
    hv_->domains[1].xml = Xml("db", true, "connected");
  });
  AgentEvent(kDb, VIR_CONNECT_DOMAIN_EVENT_AGENT_LIFECYCLE_STATE_CONNECTED);
  EXPECT_TRUE(Shows("libvirt_domain_guest_users{host=\"node1\",vm=\"db\"} 5"));
  EXPECT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"db\"} 1"));

  hv_->FireLifecycle(kWeb, VIR_DOMAIN_EVENT_STOPPED, VIR_DOMAIN_EVENT_STOPPED_SHUTDOWN);
  EXPECT_TRUE(Shows("vm=\"web\"", false));
  EXPECT_EQ(Calls("guest info web"), 1);
  Stop();
}

// A domain that starts is asked once its description shows its agent channel.
TEST_F(GuestReaderTest, ADomainThatStartsIsAsked) {
  Start();
  ASSERT_TRUE(Shows("vm=\"web\"} 1"));
  hv_->Edit([&] {
    hv_->domains[3].xml = Xml("off", true, "connected");
    hv_->domains[3].guest = {StringParam("hostname", "off.example")};
  });
  hv_->FireLifecycle(kOff, VIR_DOMAIN_EVENT_STARTED, VIR_DOMAIN_EVENT_STARTED_BOOTED);
  EXPECT_TRUE(Shows("hostname=\"off.example\""));
  Stop();
}

// A call that fails leaves agent_up 0 and what the other call said; the next ask waits for the back-off.
TEST_F(GuestReaderTest, AFailingCallSaysTheAgentIsDownAndKeepsTheRest) {
  hv_->domains[0].addresses_fails = true;
  Start(10ms);
  ASSERT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 0"));
  EXPECT_THAT(Exposition(), HasSubstr("libvirt_domain_guest_users{host=\"node1\",vm=\"web\"} 2"));
  EXPECT_THAT(Exposition(), HasSubstr("libvirt_domain_guest_last_read_timestamp_seconds{host=\"node1\",vm=\"web\"}"));
  EXPECT_THAT(Exposition(), Not(HasSubstr("libvirt_domain_guest_address_info")));
  hv_->Edit([&] { hv_->domains[0].addresses_fails = false; });
  EXPECT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1"));
  EXPECT_TRUE(Shows("libvirt_domain_guest_address_info"));
  Stop();
  EXPECT_THAT(log_.Lines(), ::testing::Contains(HasSubstr("Guest addresses of domain web not read: ")));
}

// Agents that never answer hold at most the reader's threads, each domain one at most, and no scrape:
// the families answer at once with what is known, and the reader says that domains wait.
TEST_F(GuestReaderTest, AgentsThatNeverAnswerHoldOnlyTheReadersThreads) {
  for (int i = 0; i < 6; ++i) {
    const std::string uuid = "8d2f0c1e-0000-4000-8000-00000000010" + std::to_string(i);
    hv_->domains.push_back({.name = "hung" + std::to_string(i),
                            .params = {},
                            .uuid = uuid,
                            .xml = Xml("hung" + std::to_string(i), true, "connected"),
                            .agent_held = true});
  }
  Start(10ms);
  ASSERT_TRUE(hv_->WaitUntilHeld(FakeLibvirt::kAgent, metrics::GuestReader::kAsks.threads));
  ASSERT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hv_->MostAgentCalls(), metrics::GuestReader::kAsks.threads);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(Exposition(), HasSubstr("vm=\"web\""));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  hv_->Release(FakeLibvirt::kAgent);
  EXPECT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"hung5\"} 1"));
  Stop();
  EXPECT_EQ(hv_->MostAgentCalls(), metrics::GuestReader::kAsks.threads);
}

// When the event connection closes nothing is asked, and what is known stays; it is asked again once the
// connection is back.
TEST_F(GuestReaderTest, NothingIsAskedWhileTheEventConnectionIsClosed) {
  Start(10ms);
  ASSERT_TRUE(Shows("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1"));
  hv_->Edit([&] { hv_->open_fails = true; });
  hv_->FireClose(VIR_CONNECT_CLOSE_REASON_EOF);
  ASSERT_TRUE(Eventually([&] { return Calls("open") >= 3; }, 10s));
  const long asked = Calls("guest info web");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Calls("guest info web"), asked);
  EXPECT_THAT(Exposition(), HasSubstr("libvirt_domain_guest_agent_up{host=\"node1\",vm=\"web\"} 1"));
  hv_->Edit([&] { hv_->open_fails = false; });
  EXPECT_TRUE(Eventually([&] { return Calls("guest info web") > asked; }, 10s));
  Stop();
}

}  // namespace
}  // namespace corvane::testing
