// The operator's kit against the real tools: a real Prometheus server loads the shipped rule files and
// scrapes a corvane with every statistics group, the info families, storage pools, domain events and its
// self metrics on, over TLS, on the sandbox hypervisor. Every rule evaluates cleanly, every recording rule
// yields series, every expression of the shipped Grafana dashboard (and of its variables) returns data
// through Prometheus's HTTP API, and the event alerts hold for events of domains of the test's own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hypervisor/virsh.hpp"
#include "support/certificates.hpp"
#include "support/corvane.hpp"
#include "support/kit.hpp"
#include "support/poll.hpp"
#include "support/prometheus_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// How long each test waits for all the data it expects, together: a missing family fails in a minute,
// not in a minute per query.
constexpr auto kDataTimeout = 60s;

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

// Nova instance metadata on a running domain, live only, removed again when the owner goes.
class LiveNovaMetadata {
 public:
  explicit LiveNovaMetadata(std::string domain) : domain_(std::move(domain)) {
    Virsh("metadata " + domain_ + " --live --uri " + kNovaUri + " --key nova --set \"<instance><name>kit-1</name>" +
          "<owner><project uuid='p-kit'>kit</project></owner></instance>\"");
  }
  LiveNovaMetadata(const LiveNovaMetadata&) = delete;
  LiveNovaMetadata& operator=(const LiveNovaMetadata&) = delete;
  ~LiveNovaMetadata() { Virsh("metadata " + domain_ + " --live --uri " + kNovaUri + " --remove"); }

 private:
  static constexpr const char* kNovaUri = "http://openstack.org/xmlns/libvirt/nova/1.1";
  std::string domain_;
};

// A 1 MiB disk image whose boot sector runs `code`, then halts with interrupts off as the sandbox's does.
std::string BootImage(std::string code) {
  code += "\xfa\xf4\xeb\xfd";  // cli; hlt; jmp to the hlt
  std::string image(std::size_t{1} << 20, '\0');
  image.replace(0, code.size(), code);
  image.replace(510, 2, "\x55\xaa");
  return image;
}

// A sed script for the sandbox's domain XML: boots from `image` and adds `device`.
std::string BootingWith(const std::filesystem::path& image, const std::string& device) {
  return "s#<source file=[^>]*>#<source file=\"" + image.string() + "\"/>#; s#</devices>#" + device + "&#";
}

// Events of domains of the test's own, each from the guest or QEMU as on a real host: a guest that panics
// (crashed, then stopped: its on_crash is destroy), a guest whose watchdog fires at once, reset 5 times
// (reboots), and a domain whose only disk fails every read, QEMU told to stop on read errors, so that it
// pauses on an I/O error as the firmware reads the boot sector.
struct KitEvents {
  static std::string Name(const std::string& what) {
    return "corvane-test-" + std::to_string(::getpid()) + "-kit-" + what;
  }

  TempDir images;
  // mov dx, 0x505; mov al, 1; out dx, al: the pvpanic device's "panicked".
  TransientDomain crash{Name("crash"),
                        BootingWith(images.Write("panic.img", BootImage("\xba\x05\x05\xb0\x01\xee")),
                                    R"(<panic model="isa"><address type="isa" iobase="0x505"/></panic>)")};
  // mov dx, 0x443; mov al, 15; out dx, al: the ib700 watchdog armed to fire after 0 s.
  TransientDomain watchdog{Name("watchdog"),
                           BootingWith(images.Write("watchdog.img", BootImage("\xba\x43\x04\xb0\x0f\xee")),
                                       R"(<watchdog model="ib700" action="none"/>)")};
  TransientDomain io_error{
      Name("io-error"),
      R"(s#<domain type=.qemu.>#<domain type="qemu" xmlns:qemu="http://libvirt.org/schemas/domain/qemu/1.0">#; )"
      R"(/<disk/,/<\/disk>/d; s#</domain>#<qemu:commandline>)"
      R"(<qemu:arg value="-blockdev"/><qemu:arg value="driver=raw,node-name=failing,file.driver=blkdebug,)"
      R"(file.inject-error.0.event=read_aio,file.inject-error.0.errno=5,file.image.driver=null-co,)"
      R"(file.image.size=1048576"/><qemu:arg value="-device"/>)"
      R"(<qemu:arg value="virtio-blk-pci,drive=failing,rerror=stop,bootindex=1,addr=0x10"/>)"
      R"(</qemu:commandline>&#)"};

  KitEvents() {
    for (int i = 0; i < 5; ++i) Virsh("reset " + watchdog.name());
  }
};

// One corvane with every group, the info families, storage pools, events and its self metrics on, serving
// TLS so that the certificate panel has data, and one Prometheus server with the kit's rules scraping it. A
// pool and Nova metadata on the first running domain give the storage and OpenStack panels theirs, a domain
// of the kit's own in a dump job the job panels; the events come later (KitEvents).
struct Kit {
  Certificates certs;
  TempDir pool_dir;
  TransientPool pool{"corvane-test-kit-pool", pool_dir.path().string()};
  LiveNovaMetadata nova{*RunningDomains().begin()};
  TempDir job_dir;
  TransientDomain job_domain{"corvane-test-kit-job"};
  DumpIntoPipe dump{job_domain.name(), job_dir.Path("dump.pipe")};
  Corvane corvane{CorvaneOptions{
      .extra_config = std::string(kEveryGroupConfig) +
                      "  info: [domain, block, interface, openstack]\n  storage_pools: true\n  jobs: true\n"
                      "  events: true\nself_metrics: true\nweb_config_file: web.yml\n",
      .level = "info",
      .libvirt_uri = kSystemUri,
      .files = {{"web.yml", "tls_server_config:\n  cert_file: " + certs.Path("server.pem") +
                                "\n  key_file: " + certs.Path("server-key.pem") + "\n"}}}};
  PrometheusServer server{{{"corvane", corvane.port(),
                            "    scheme: https\n    tls_config:\n      ca_file: " + certs.Path("ca.pem") + "\n"}},
                          {},
                          KitRuleFiles()};
};

class MonitoringKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DaemonAnswers()) {
      GTEST_SKIP() << "no libvirtd answers on " << kSystemUri
                   << "; start the sandbox first: scripts/sandbox-hypervisor up 3";
    }
    if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
    kit_ = std::make_unique<Kit>();
    ASSERT_FALSE(WaitForSeries(kit_->server, R"(up{job="corvane"} == 1)", kDataTimeout).empty())
        << "no successful scrape of corvane\n"
        << kit_->server.Log();
    // Only after a scrape without them are the events' series new to Prometheus, as a first event is.
    ASSERT_FALSE(WaitForSeries(kit_->server, "libvirt_events_connection_up == 1", kDataTimeout).empty())
        << "corvane's event connection did not open\n"
        << kit_->server.Log();
    events_ = std::make_unique<KitEvents>();
  }

  std::unique_ptr<Kit> kit_;
  std::unique_ptr<KitEvents> events_;
};

TEST_F(MonitoringKit, BothRuleFilesLoadAndEveryRuleEvaluatesWithoutError) {
  std::vector<LoadedRule> rules;
  auto evaluated = [&] {
    rules = kit_->server.Rules();
    for (const LoadedRule& rule : rules) {
      if (rule.health == "unknown") return false;
    }
    return !rules.empty();
  };
  Eventually(evaluated, kDataTimeout, 200ms);
  std::set<std::string> groups;
  for (const LoadedRule& rule : rules) {
    groups.insert(rule.group);
    EXPECT_EQ(rule.health, "ok") << rule.group << " / " << rule.name << ": " << rule.last_error;
  }
  EXPECT_EQ(groups, (std::set<std::string>{"corvane.recording", "corvane.alerts"})) << kit_->server.Log();
}

TEST_F(MonitoringKit, EveryRecordingRuleYieldsSeries) {
  const auto deadline = std::chrono::steady_clock::now() + kDataTimeout;
  int recording = 0;
  for (const LoadedRule& rule : kit_->server.Rules()) {
    if (rule.type != "recording") continue;
    ++recording;
    const auto series = WaitForSeries(kit_->server, rule.name, Left(deadline));
    EXPECT_FALSE(series.empty()) << rule.name << " recorded nothing within 60 s";
    for (const Series& s : series) {
      EXPECT_FALSE(s.Label("instance").empty()) << rule.name;
    }
  }
  EXPECT_GT(recording, 0) << "no recording rule loaded\n" << kit_->server.Log();
}

TEST_F(MonitoringKit, EveryDashboardQueryReturnsData) {
  const auto queries = DashboardQueries();
  ASSERT_FALSE(queries.empty());
  const auto deadline = std::chrono::steady_clock::now() + kDataTimeout;
  for (const DashboardQuery& query : queries) {
    // The guest row needs a guest agent that answers: the sandbox's Linux guest runs only around the
    // guest suites, so the kit's corvane reads none here; the guest suite checks that row (GuestKit).
    if (query.expr.find("libvirt_domain_guest_") != std::string::npos) continue;
    SCOPED_TRACE(query.where + ": " + query.expr);
    const auto expr = Substituted(query.expr);
    ASSERT_EQ(expr.find('$'), std::string::npos) << "a variable this test does not know: " << expr;
    std::vector<Series> series;
    EXPECT_NO_THROW(series = WaitForSeries(kit_->server, expr, Left(deadline)));
    EXPECT_FALSE(series.empty()) << "no data within 60 s for " << expr;
  }
}

// The event alerts on what real corvane counts of the test's domains: each domain raises the alerts of
// its events (and of its state, where it stays in one), pending then firing, and none other.
TEST_F(MonitoringKit, EventAlertsHoldForTheTestsOwnDomains) {
  const std::map<std::string, std::set<std::string>> expected = {
      {events_->crash.name(), {"LibvirtDomainCrashEvent"}},
      {events_->watchdog.name(), {"LibvirtDomainWatchdogEvent", "LibvirtDomainRebootLoop"}},
      // Still paused on its I/O error: the state alert is pending beside the event alert.
      {events_->io_error.name(), {"LibvirtDomainIoErrorPauseEvent", "LibvirtDomainPausedUnexpectedly"}},
  };
  const auto deadline = std::chrono::steady_clock::now() + kDataTimeout;
  for (const auto& [vm, alerts] : expected) {
    std::set<std::string> raised;
    const auto all_raised = [&] {
      raised.clear();
      for (const Series& alert : kit_->server.Query(R"(ALERTS{vm=")" + vm + R"("})")) {
        raised.insert(alert.Label("alertname"));
      }
      return raised == alerts;
    };
    EXPECT_TRUE(Eventually(all_raised, Left(deadline), 200ms)) << vm << " raised:\n"
                                                               << ::testing::PrintToString(raised);
  }
}

}  // namespace
}  // namespace corvane::testing
