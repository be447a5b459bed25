// Two real Prometheus servers scrape one corvane on the sandbox hypervisor every second: one with its
// default scrape protocols (corvane answers the text format), one with native histograms enabled, which
// makes it ask for the delimited protocol-buffer form first. What they stored is read back through
// Prometheus's HTTP API and compared with what virsh reports.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/header_recorder.hpp"
#include "hypervisor/virsh.hpp"
#include "support/corvane.hpp"
#include "support/poll.hpp"
#include "support/prometheus_server.hpp"
#include "support/promtool.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCpuSeries = R"(libvirtd_cpu_usage_seconds_total{job="corvane"})";
constexpr const char* kTextForm = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelimitedForm =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
    "escaping=underscores";

// One Prometheus server, scraping corvane and a header recorder of its own.
struct Scraper {
  Scraper(std::string scraper_name, int corvane_port, const std::vector<std::string>& flags, std::string form)
      : name(std::move(scraper_name)),
        expected_form(std::move(form)),
        server({{"corvane", corvane_port}, {"recorder", recorder.port()}}, flags) {}

  std::string name;
  std::string expected_form;  // the Content-Type corvane is to answer to this server's Accept header
  HeaderRecorder recorder;
  PrometheusServer server;
};

// What the suite shares: one corvane and both servers scraping it.
struct ScrapedCorvane {
  Corvane corvane{CorvaneOptions{.level = "info", .libvirt_uri = kSystemUri}};
  Scraper text{"default protocols", corvane.port(), {}, kTextForm};
  Scraper protobuf{"native histograms", corvane.port(), {"--enable-feature=native-histograms"}, kDelimitedForm};
};

std::map<std::string, double> ValueByVm(const std::vector<Series>& series) {
  std::map<std::string, double> values;
  for (const Series& s : series) values[s.Label("vm")] = s.value;
  return values;
}

std::multiset<std::string> Vms(const std::vector<Series>& series) {
  std::multiset<std::string> vms;
  for (const Series& s : series) vms.insert(s.Label("vm"));
  return vms;
}

class PrometheusScrapesCorvane : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DaemonAnswers()) {
      GTEST_SKIP() << "no libvirtd answers on " << kSystemUri
                   << "; start the sandbox first: scripts/sandbox-hypervisor up 3";
    }
    if (!shared_) shared_ = std::make_unique<ScrapedCorvane>();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  static std::vector<Scraper*> Scrapers() { return {&shared_->text, &shared_->protobuf}; }

  // Waits for a successful scrape of corvane by `scraper`'s server.
  static ::testing::AssertionResult Scraped(const Scraper& scraper) {
    if (!WaitForSeries(scraper.server, R"(up{job="corvane"} == 1)", 60s).empty()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << scraper.name << ": no successful scrape of corvane within 60 s\n"
                                         << scraper.server.Log();
  }

  static std::unique_ptr<ScrapedCorvane> shared_;
};

std::unique_ptr<ScrapedCorvane> PrometheusScrapesCorvane::shared_;

TEST_F(PrometheusScrapesCorvane, BothServersFindCorvaneUpWithItsStatusSample) {
  for (const Scraper* scraper : Scrapers()) {
    SCOPED_TRACE(scraper->name);
    ASSERT_TRUE(Scraped(*scraper));
    const auto status = WaitForSeries(scraper->server, R"(exporter_status{job="corvane"})", 10s);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].value, 1);
    EXPECT_EQ(status[0].Label("instance"), "127.0.0.1:" + std::to_string(shared_->corvane.port()));
  }
}

TEST_F(PrometheusScrapesCorvane, CorvaneAnswersEachServerInTheFormItAsksFor) {
  const auto protobuf_headers = shared_->protobuf.recorder.WaitForRequest(60s);
  ASSERT_TRUE(protobuf_headers) << "the server with native histograms never scraped its recorder";
  // Prometheus 2.42 asks for the protocol-buffer form only with native histograms enabled.
  EXPECT_NE(protobuf_headers->at("accept").find("encoding=delimited"), std::string::npos)
      << protobuf_headers->at("accept");

  for (Scraper* scraper : Scrapers()) {
    SCOPED_TRACE(scraper->name);
    const auto headers = scraper->recorder.WaitForRequest(60s);
    ASSERT_TRUE(headers) << "no scrape of the recorder";
    const auto answer = shared_->corvane.Get(
        "/metrics", {{"Accept", headers->at("accept")}, {"Accept-Encoding", headers->at("accept-encoding")}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("Content-Type"), scraper->expected_form) << "Accept: " << headers->at("accept");
    EXPECT_EQ(answer->Header("Content-Encoding"), "gzip") << "Accept-Encoding: " << headers->at("accept-encoding");
  }
}

TEST_F(PrometheusScrapesCorvane, OneCpuSeriesPerRunningDomainLabelledWithHostAndVm) {
  const std::string host = VirshHostname();
  for (const Scraper* scraper : Scrapers()) {
    SCOPED_TRACE(scraper->name);
    ASSERT_TRUE(Scraped(*scraper));
    // Other suites start and stop domains of their own: compare once Prometheus has caught up with virsh.
    std::vector<Series> series;
    std::set<std::string> running;
    Eventually(
        [&] {
          running = RunningDomains();
          series = scraper->server.Query(kCpuSeries);
          return Vms(series) == std::multiset<std::string>(running.begin(), running.end());
        },
        30s, 200ms);

    const auto vms = Vms(series);
    EXPECT_EQ(vms, std::multiset<std::string>(running.begin(), running.end()));
    for (const Series& s : series) {
      std::set<std::string> names;
      for (const auto& [name, value] : s.labels) names.insert(name);
      EXPECT_EQ(names, (std::set<std::string>{"__name__", "host", "instance", "job", "vm"}));
      EXPECT_EQ(s.Label("host"), host) << s.Label("vm");
    }
  }
}

// cpu.system of an idle domain moves by whole scheduler ticks, not at every scrape: no value may fall,
// and within a minute at least one must rise.
TEST_F(PrometheusScrapesCorvane, CpuTimeNeverFallsAndGrowsWhileDomainsRun) {
  if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
  for (const Scraper* scraper : Scrapers()) {
    SCOPED_TRACE(scraper->name);
    const auto first = ValueByVm(WaitForSeries(scraper->server, kCpuSeries, 60s));
    ASSERT_FALSE(first.empty()) << scraper->server.Log();
    const auto grown = [&] {
      bool rose = false;
      for (const auto& [vm, value] : ValueByVm(scraper->server.Query(kCpuSeries))) {
        if (!first.contains(vm)) continue;  // a domain started since the first reading
        EXPECT_GE(value, first.at(vm)) << vm;
        rose = rose || value > first.at(vm);
      }
      return rose;
    };
    EXPECT_TRUE(Eventually(grown, 60s, 500ms)) << "no domain's cpu.system rose within 60 s";
  }
}

TEST(PromtoolCheckMetrics, AcceptsTheTextExposition) {
  if (!DaemonAnswers()) {
    GTEST_SKIP() << "no libvirtd answers on " << kSystemUri
                 << "; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  const Corvane corvane(CorvaneOptions{.level = "info", .libvirt_uri = kSystemUri});
  const auto answer = corvane.Get("/metrics");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  if (!RunningDomains().empty()) {
    EXPECT_NE(answer->body.find("libvirtd_cpu_usage_seconds_total{"), std::string::npos) << answer->body;
  }
  EXPECT_EQ(PromtoolFault(answer->body), "");
}

// The families of the statistics groups in a text exposition, from their TYPE lines: name and kind.
std::map<std::string, std::string> GroupFamilies(const std::string& body) {
  std::map<std::string, std::string> families;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, type, name, kind;
    if (words >> hash >> type >> name >> kind && type == "TYPE" && name.starts_with("libvirt_domain_")) {
      families[name] = kind;
    }
  }
  return families;
}

// With every group on, a real Prometheus that asks for the protocol-buffer form stores every family
// corvane exposes, for every running domain, with the values virsh reports.
TEST(PrometheusScrapesEveryGroup, StoresEveryFamilyOfEveryRunningDomain) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  const Corvane corvane(CorvaneOptions{.extra_config = kEveryGroupConfig, .level = "info", .libvirt_uri = kSystemUri});
  const PrometheusServer server({{"corvane", corvane.port()}}, {"--enable-feature=native-histograms"});
  ASSERT_FALSE(WaitForSeries(server, R"(up{job="corvane"} == 1)", 60s).empty()) << server.Log();
  const auto answer = corvane.Get("/metrics");
  ASSERT_TRUE(answer);
  const auto families = GroupFamilies(answer->body);
  EXPECT_GE(families.size(), 30U) << answer->body;
  for (const auto& [name, kind] : families) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind, name.ends_with("_total") ? "counter" : "gauge");
    EXPECT_FALSE(WaitForSeries(server, name + R"({job="corvane"})", 30s).empty());
  }
  const auto running = RunningDomains();
  const auto states = WaitForSeries(server, R"(libvirt_domain_state{job="corvane"} == 1)", 30s);
  EXPECT_EQ(Vms(states), std::multiset<std::string>(running.begin(), running.end()));
  // The maximum memory cannot move while the domains run: KiB as virsh shows it, bytes in Prometheus.
  const auto maximum = ValueByVm(server.Query(R"(libvirt_domain_memory_maximum_bytes{job="corvane"})"));
  for (const auto& [vm, fields] : DomStats("--balloon")) {
    if (maximum.contains(vm)) {
      EXPECT_EQ(maximum.at(vm), std::stod(fields.at("balloon.maximum")) * 1024) << vm;
    }
  }
}

TEST(PromtoolCheckMetrics, HasNothingToSayAboutTheGroupsFamilies) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  const Corvane corvane(CorvaneOptions{.extra_config = kEveryGroupConfig, .level = "info", .libvirt_uri = kSystemUri});
  const auto answer = corvane.Get("/metrics");
  ASSERT_TRUE(answer);
  ASSERT_NE(answer->body.find("\nlibvirt_domain_block_read_bytes_total{"), std::string::npos) << answer->body;
  EXPECT_EQ(PromtoolFault(answer->body), "");
}

}  // namespace
}  // namespace corvane::testing
