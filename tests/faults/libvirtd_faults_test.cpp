// The real binary against the sandbox libvirtd while it is killed, or stopped mid-call: every scrape is
// still answered with a whole exposition, and corvane keeps running and holding nothing of it afterwards.
// These tests signal the daemon itself, so they need root and a running sandbox (they skip otherwise).

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "faults.hpp"
#include "support/corvane.hpp"
#include "support/exposition.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

class LibvirtdFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
    if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
  }
};

TEST_F(LibvirtdFaults, KilledAndStartedAgainWhileEightClientsScrape) {
  const DaemonRunsAfterwards restart_whatever_happens;
  Corvane corvane({.level = "info", .libvirt_uri = kSystemUri});
  Scrapers scrapers(corvane.port(), 8);
  ASSERT_TRUE(Eventually([&] { return scrapers.Read().with_samples >= 8; }));

  const auto daemon = SandboxDaemon::Pid();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ::kill(*daemon, 0) != 0; }));
  const auto outage = scrapers.Read().without_samples;
  ASSERT_TRUE(Eventually([&] { return scrapers.Read().without_samples >= outage + 8; }))
      << "scrapes go on, without samples, while libvirtd is down";

  ASSERT_TRUE(SandboxDaemon::Start());
  const auto restarted = scrapers.Read().with_samples;
  EXPECT_TRUE(Eventually([&] { return scrapers.Read().with_samples >= restarted + 8; }, 60s))
      << "samples come back once libvirtd is back";
  scrapers.Stop();

  const auto tally = scrapers.Read();
  EXPECT_THAT(tally.faults, ::testing::IsEmpty());
  EXPECT_EQ(corvane.process().Wait(0ms), std::nullopt) << "corvane ended: " << corvane.process().Stderr();
  EXPECT_THAT(corvane.Log(), HasSubstr("Failed to connect to libvirt: virError(Code=38, Domain=7, "));
  const auto last = corvane.Get("/metrics");
  ASSERT_TRUE(last);
  EXPECT_GT(CpuSamples(last->body), 0U) << last->body;
}

std::future<std::optional<HttpResponse>> ScrapeInBackground(int port,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            std::chrono::milliseconds timeout) {
  return std::async(std::launch::async,
                    [=] { return HttpConnection(port, timeout).Request("GET", "/metrics", headers); });
}

// Prometheus says in every scrape how long it waits. With libvirtd stuck, such scrapes are answered in
// that time without the hypervisor's samples, and past four of them still waiting for libvirt, at once
// without trying. A scrape that says nothing, or nothing usable, waits for libvirt as it always did.
TEST_F(LibvirtdFaults, StoppedDaemonBoundedScrapesAnswerInTimeAndTheWorkersFinishWhenItContinues) {
  Corvane corvane({.libvirt_uri = kSystemUri});
  const pid_t pid = corvane.process().pid();
  const auto first = corvane.Get("/metrics", {{kTimeoutHeader, "3"}});
  ASSERT_TRUE(first);
  ASSERT_GT(CpuSamples(first->body), 0U) << first->body;
  const Footprint baseline = SettledFootprint(pid);
  const auto daemon = SandboxDaemon::Pid();
  ASSERT_TRUE(daemon);

  std::future<std::optional<HttpResponse>> unbounded;
  std::future<std::optional<HttpResponse>> not_a_time_out;
  {
    const ProcessStopped stopped(*daemon);
    ASSERT_TRUE(stopped.stopped());

    // Each client gives up after the 3 seconds it announces, as Prometheus does.
    std::vector<std::future<std::optional<HttpResponse>>> bounded;
    for (int i = 0; i < 4; ++i) bounded.push_back(ScrapeInBackground(corvane.port(), {{kTimeoutHeader, "3"}}, 3s));
    for (auto& scrape : bounded) {
      const auto answer = scrape.get();
      ASSERT_TRUE(answer) << "not answered within the scraper's time-out";
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, kStatusOnly);
    }
    EXPECT_EQ(Count(corvane.Log(), "Gave up waiting for libvirt after "), 4U);

    const auto skipped = HttpConnection(corvane.port(), 3s).Request("GET", "/metrics", {{kTimeoutHeader, "3"}});
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->body, kStatusOnly);
    EXPECT_THAT(corvane.Log(), HasSubstr("Skipped libvirt: 4 earlier scrapes are still waiting for it"));

    unbounded = ScrapeInBackground(corvane.port(), {}, 60s);
    not_a_time_out = ScrapeInBackground(corvane.port(), {{kTimeoutHeader, "soon"}}, 60s);
    // One connecting line for the first scrape, four for the workers, two for these.
    ASSERT_TRUE(Eventually([&] { return Count(corvane.Log(), "Connecting to libvirt URI") == 7; }));
    EXPECT_EQ(unbounded.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(not_a_time_out.wait_for(0s), std::future_status::timeout);
  }

  for (auto* scrape : {&unbounded, &not_a_time_out}) {
    const auto answer = scrape->get();
    ASSERT_TRUE(answer);
    EXPECT_GT(CpuSamples(answer->body), 0U) << answer->body;
  }
  // The workers given up on finish once libvirt answers: their connections close, their threads end.
  EXPECT_TRUE(Eventually([&] { return LibvirtdClientPids().count(pid) == 0; }));
  EXPECT_TRUE(Eventually([&] { return FootprintOf(pid).Within(baseline); }));
  const auto after = corvane.Get("/metrics", {{kTimeoutHeader, "3"}});
  ASSERT_TRUE(after);
  EXPECT_GT(CpuSamples(after->body), 0U) << "bounded scrapes reach libvirt again";
  EXPECT_EQ(Count(corvane.Log(), "Skipped libvirt"), 1U);
}

// With self metrics, libvirt_up tells a daemon that answers (1) from one that is stopped (0, within the
// scraper's time-out) and from a URI where nothing answers (0), in the same run; 1 again once it continues.
TEST_F(LibvirtdFaults, SelfMetricsShowAStoppedDaemonAsDownInTime) {
  Corvane corvane({.extra_config = "self_metrics: true\n", .libvirt_uri = kSystemUri});
  Corvane unreachable({.extra_config = "self_metrics: true\n", .libvirt_uri = "qemu:///system?socket=/nonexistent"});
  const std::vector<std::pair<std::string, std::string>> timeout = {{kTimeoutHeader, "3"}};
  const auto up = corvane.Get("/metrics", timeout);
  ASSERT_TRUE(up);
  EXPECT_EQ(SampleValue(up->body, "libvirt_up"), 1);
  EXPECT_GE(SampleValue(up->body, "libvirt_domains").value_or(0), static_cast<double>(RunningDomains().size()));
  const auto nothing = unreachable.Get("/metrics", timeout);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(SampleValue(nothing->body, "libvirt_up"), 0);

  const auto daemon = SandboxDaemon::Pid();
  ASSERT_TRUE(daemon);
  {
    const ProcessStopped stopped(*daemon);
    ASSERT_TRUE(stopped.stopped());
    const auto answer = HttpConnection(corvane.port(), 3s).Request("GET", "/metrics", timeout);
    ASSERT_TRUE(answer) << "not answered within the scraper's time-out";
    EXPECT_EQ(SampleValue(answer->body, "libvirt_up"), 0) << answer->body;
    EXPECT_EQ(SampleValue(answer->body, "libvirt_domains"), 0);
    EXPECT_GE(SampleValue(answer->body, "libvirt_scrape_duration_seconds").value_or(0), 2.0);
  }
  EXPECT_TRUE(Eventually([&] {
    const auto answer = corvane.Get("/metrics", timeout);
    return answer && SampleValue(answer->body, "libvirt_up") == 1;
  }));
}

// A worker still stuck in libvirt holds up neither the shutdown nor the exit: its scrape was answered.
TEST_F(LibvirtdFaults, SigtermWhileAWorkerIsStuckInLibvirtStopsGracefully) {
  Corvane corvane({.libvirt_uri = kSystemUri});
  const auto daemon = SandboxDaemon::Pid();
  ASSERT_TRUE(daemon);
  const ProcessStopped stopped(*daemon);
  ASSERT_TRUE(stopped.stopped());

  const auto answer = HttpConnection(corvane.port(), 1s).Request("GET", "/metrics", {{kTimeoutHeader, "1"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kStatusOnly);

  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(5s), 0) << corvane.process().Stderr();
  EXPECT_THAT(corvane.Log(), HasSubstr("Server gracefully stopped"));
}

// The names of the domains that have a libvirt_domain_info sample in an exposition.
std::set<std::string> InfoDomains(const std::string& exposition) {
  std::set<std::string> names;
  for (const auto& [series, value] : ParseSamples(exposition)) {
    if (series.rfind("libvirt_domain_info{", 0) != 0) continue;
    const auto start = series.find(",vm=\"") + 5;
    names.insert(series.substr(start, series.find('"', start) - start));
  }
  return names;
}

// The description cache keeps what it knew while libvirtd is gone, reopens its event connection once the
// daemon is back, reads everything again, and follows the events of the new daemon.
TEST_F(LibvirtdFaults, InfoSurvivesARestartedDaemonAndFollowsItsEvents) {
  const DaemonRunsAfterwards restart_whatever_happens;
  Corvane corvane({.extra_config = "libvirt:\n  info: [domain]\n", .level = "info", .libvirt_uri = kSystemUri});
  const auto running = RunningDomains();
  const auto info = [&] {
    const auto response = corvane.Get("/metrics");
    return response ? InfoDomains(response->body) : std::set<std::string>();
  };
  ASSERT_TRUE(Eventually([&] { return info() == running; }, 10s));

  const auto daemon = SandboxDaemon::Pid();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ::kill(*daemon, 0) != 0; }));
  EXPECT_EQ(info(), running) << "kept while libvirtd is gone";
  ASSERT_TRUE(SandboxDaemon::Start());
  ASSERT_TRUE(Eventually(
      [&] { return corvane.Log().find("Event connection for domain descriptions reopened") != std::string::npos; },
      60s))
      << corvane.Log();
  EXPECT_EQ(info(), running);

  const std::string name = "corvane-test-" + std::to_string(::getpid()) + "-info";
  const std::string xml = Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + name);
  ASSERT_EQ(RunCommand("echo \"" + xml + "\" | virsh -q -c " + kSystemUri + " define /dev/stdin >/dev/null").status, 0);
  const bool seen = Eventually([&] { return info().contains(name); }, 2s);
  RunCommand(std::string("virsh -q -c ") + kSystemUri + " undefine " + name + " >/dev/null 2>&1");
  EXPECT_TRUE(seen) << "a domain defined after the restart shows within 2 s";
  EXPECT_TRUE(Eventually([&] { return !info().contains(name); }, 2s));
  EXPECT_THAT(corvane.Log(), HasSubstr("Event connection for domain descriptions closed; reopening it"));
}

// The event counts outlive a killed daemon: the gauge says when events go unheard, the counts stay, and
// the new daemon's events are counted once the event connection is back.
TEST_F(LibvirtdFaults, EventCountsSurviveARestartedDaemonAndCountItsEvents) {
  const DaemonRunsAfterwards restart_whatever_happens;
  Corvane corvane(
      {.extra_config = "libvirt:\n  stats: [state]\n  events: true\n", .level = "info", .libvirt_uri = kSystemUri});
  const std::string name = "corvane-test-" + std::to_string(::getpid()) + "-events";
  const std::string labels = "host=\"" + VirshHostname() + "\",vm=\"" + name + "\"}";
  const std::string defined = "libvirt_domain_lifecycle_events_total{detail=\"added\",event=\"defined\"," + labels;
  const std::string undefined =
      "libvirt_domain_lifecycle_events_total{detail=\"removed\",event=\"undefined\"," + labels;
  const auto value = [&](const std::string& series) {
    const auto response = corvane.Get("/metrics");
    return response ? SampleValue(response->body, series) : std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return value("libvirt_events_connection_up") == 1; }, 10s));
  const std::string xml = Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + name);
  ASSERT_EQ(RunCommand("echo \"" + xml + "\" | virsh -q -c " + kSystemUri + " define /dev/stdin >/dev/null").status, 0);
  EXPECT_TRUE(Eventually([&] { return value(defined) == 1; }, 2s));

  const auto daemon = SandboxDaemon::Pid();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ::kill(*daemon, 0) != 0; }));
  EXPECT_TRUE(Eventually([&] { return value("libvirt_events_connection_up") == 0; }, 10s));
  EXPECT_EQ(value(defined), 1) << "kept while libvirtd is gone";
  ASSERT_TRUE(SandboxDaemon::Start());
  ASSERT_TRUE(Eventually([&] { return value("libvirt_events_connection_up") == 1; }, 60s)) << corvane.Log();

  RunCommand(std::string("virsh -q -c ") + kSystemUri + " undefine " + name + " >/dev/null 2>&1");
  EXPECT_TRUE(Eventually([&] { return value(undefined) == 1; }, 2s)) << "an event of the new daemon";
  EXPECT_EQ(value(defined), 1);
  EXPECT_THAT(corvane.Log(), HasSubstr("Event connection for domain events closed; reopening it"));
  EXPECT_THAT(corvane.Log(),
              HasSubstr("Counting domain events again; those while the event connection was closed are lost"));
}

}  // namespace
}  // namespace corvane::testing
