// Everything an operator turns on, at once, on a host where things happen: every statistics group with
// nowait, every info family and a metadata label, events, jobs, storage pools, self metrics, shared
// rounds, CPU figures from the control groups, guest data, and TLS with basic authentication. Meanwhile
// domains come and go, libvirtd is restarted as a package upgrade does (SIGTERM, then started again),
// floods of idle and half-sent connections come, two clients scrape in step and a real Prometheus
// scrapes too. Needs root, the sandbox (scripts/sandbox-hypervisor up 3), promtool, curl and Prometheus;
// the sandbox's Linux guest, when it runs, is read by the guest agent reader.
//
// The run's length and pace come from the environment, so that CI runs a short form and `bench/run
// soak-all` the long one: CORVANE_SOAK_SECONDS (default 90), CORVANE_SOAK_RESTART_EVERY, seconds between
// libvirtd restarts (default 50: one restart in the short form; none in the last 20 s, so that the run
// sees the recovery), and CORVANE_SOAK_FLOOD_EVERY, seconds between floods (default 30, the first at
// 10 s). The footprint is judged after the warm-up, a third of the run and at most 5 minutes: by then a
// flood and many scrapes have given every thread its allocator arena and libvirt its per-thread state.
//
// What each check guards:
// - Every scrape of the two clients is a 200 within the time-out it announced, accepted by promtool: no
//   crash, hang, torn or invalid exposition under any mix of the features and the faults.
// - An answer without the hypervisor's samples (libvirt_up 0) comes only around a libvirtd restart, or
//   with a statistics call that a churned domain failed: the bound, the shared rounds and nowait must
//   not turn a busy but working host into empty scrapes.
// - No counter series of a client's answers goes back: counts kept across reconnections (events, self
//   metrics) and per-domain figures read from two sources (cgroup CPU, statistics) stay monotonic.
// - Prometheus's `up` stays 1 throughout: corvane answers it in time even while libvirtd is gone and its
//   port is flooded, so a flood never costs a real scraper its scrape.
// - Descriptors, threads, libvirtd clients and (in the long form, outside AddressSanitizer) resident
//   memory do not grow after the warm-up: the least-squares slope over the quiet samples stays within a
//   bound that the jitter of a resting process does not reach and a leak does: one per restart or flood
//   in the long form, one per scrape in the short one (kSlopeBounds).
// - The log holds no line at error level or above but those README documents for what the test did
//   (kAllowedErrors): anything else is a fault nobody asked for.
// - corvane stops cleanly on SIGTERM, which under AddressSanitizer includes the leak check.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/virsh.hpp"
#include "soak/footprint_trail.hpp"
#include "soak/in_step_scrapers.hpp"
#include "support/certificates.hpp"
#include "support/corvane.hpp"
#include "support/domain_churn.hpp"
#include "support/environment.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/prometheus_server.hpp"
#include "support/sandbox_daemon.hpp"
#include "support/shell.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr const char* kChurnPrefix = "corvane-test-soak-";
constexpr const char* kGuest = "corvane-sbx-guest";

// Every feature that is off by default, on.
constexpr const char* kEverythingOn = R"(self_metrics: true
web_config_file: web.yml
libvirt:
  stats: [state, cpu, balloon, vcpu, interface, block, perf, iothread, dirtyrate]
  nowait: true
  info: [domain, block, interface, openstack]
  metadata_labels:
    - label: team
      namespace: https://example.com/xmlns/ops/1.0
      path: owner/team
  events: true
  jobs: true
  storage_pools: true
  share_rounds: true
  cpu_from: cgroup
  guest: [filesystem, os, hostname, users, timezone, addresses]
  guest_interval: 5s
)";

// The clients scrape every 2 s and wait up to 5 s (announced to corvane, which gives up on libvirt half a
// second before); Prometheus scrapes every 2 s with a 2 s time-out.
constexpr auto kScrapeInterval = 2s;
constexpr auto kScrapeTimeout = 5s;
constexpr const char* kPrometheusTiming = "    scrape_interval: 2s\n    scrape_timeout: 2s\n";

// corvane's open files are limited so that a flood of this many connections passes its connection bound.
constexpr rlim_t kOpenFiles = 512;
constexpr std::size_t kFloodConnections = 512;
constexpr auto kFloodHeld = 1s;

// How long after a restart or a flood the process is not at rest: libvirtd's domains reconnect and the
// event connection reopens with its back-off (1, 2, 4, 8 s); a flood's connection threads end.
constexpr double kAfterRestart = 20;
constexpr double kAfterFlood = 5;

// Error lines that README documents for what this test does, and what causes each here.
struct AllowedError {
  const char* starts;  // the message begins so
  const char* cause;
};
constexpr AllowedError kAllowedErrors[] = {
    {"Failed to connect to libvirt: ", "libvirtd restarted: a scrape while it is gone"},
    {"Failed to get domain stats: ",
     "libvirtd restarted, or a churned domain destroyed while the call read it (`Unable to read from monitor`)"},
    {"Failed to get hostname: ", "libvirtd restarted: the call was under way when it stopped"},
    {"Failed to list storage pools: ", "libvirtd restarted: the call was under way when it stopped"},
    {"Gave up waiting for libvirt after ", "libvirtd restarted: it stopped answering within the scrape's time-out"},
    {"Skipped libvirt: ", "libvirtd restarted: earlier scrapes still wait for it"},
    {"Job statistics: gave up waiting for ",
     "libvirtd restarted, or a churned domain being started or destroyed holds its job past the deadline"},
    {"Event connection for ", "libvirtd restarted: the kept event connection closed (`... closed; reopening it`)"},
    {"Failed to list domains for their ", "libvirtd restarted: it went away while the event connection listed them"},
    {"Failed to get domain UUID: ", "domain churn: a domain removed while the scrape read it"},
    {"Evicted a connection: ", "connection flood: the bound reached, an idle connection closed"},
    {"Refused a connection: ", "connection flood: every open connection busy"},
    {"Accept failed: ", "connection flood: no descriptor left for a moment"},
};

// Least-squares slopes per minute over the quiet samples after the warm-up. A resting process holds the
// same descriptors, threads and libvirtd clients sample after sample (each the least of a few readings)
// but for a scrape, guest read or job query in flight: here a scrape's libvirt work takes about a second,
// so readings jitter by 2 or 4. One more held per restart (every 2 minutes in the long form), per flood
// (every 30 s) or per scrape (one a second) gives 0.5, 2 or 60 a minute. Over the long form's 25 minutes
// the jitter moves the slope by a few hundredths and a bound of 0.25 catches all three, while a few job
// queries left waiting in libvirt after a restart (a bounded step, README "Jobs") stay below it; over the
// short form's minute the jitter alone moves it by about 1, so there the bound is 3, which a leak per
// scrape exceeds 20 times over.
// Resident memory: allocators keep what they had and grow in steps, so the bound is 256 KiB a minute,
// which a leak of 3 KiB a scrape or 128 KiB a flood exceeds; AddressSanitizer keeps freed memory in a
// quarantine of up to 256 MB, so there the figure is stated and not judged (see ResidentMemoryTells).
struct SlopeBound {
  const char* figure;
  std::optional<double> (*value)(const FootprintSample&);
  double most_per_minute;        // over 10 minutes or more at rest (the long form)
  double most_per_minute_short;  // over less: the short form's minute
};
const SlopeBound kSlopeBounds[] = {
    {"descriptors", [](const FootprintSample& s) -> std::optional<double> { return s.descriptors; }, 0.25, 3},
    {"threads", [](const FootprintSample& s) -> std::optional<double> { return s.threads; }, 0.25, 3},
    {"libvirtd_clients", [](const FootprintSample& s) { return s.libvirtd_clients; }, 0.25, 3},
    {"resident_kib", [](const FootprintSample& s) -> std::optional<double> { return s.resident_kib; }, 256, 0},
};
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Each flood's connection threads leave the allocator's arenas and the thread stack cache larger, in
// steps of a few MB over the first floods, and only a run of many floods tells that growth from a leak:
// resident memory is judged when the samples after the warm-up span 10 minutes or more (the long form),
// and never under AddressSanitizer. The short form has AddressSanitizer's leak check at the exit.
bool LongForm(const std::vector<FootprintSample>& quiet) {
  return quiet.size() >= 2 && quiet.back().at - quiet.front().at >= 600;
}
bool ResidentMemoryTells(const std::vector<FootprintSample>& quiet) {
  return !kUnderAddressSanitizer && LongForm(quiet);
}

struct SoakSettings {
  std::chrono::seconds duration{90};
  std::chrono::seconds restart_every{50};
  std::chrono::seconds flood_every{30};
  std::chrono::seconds warm_up{30};
};

std::optional<SoakSettings> SettingsFromEnvironment() {
  const auto seconds = PositiveFromEnvironment("CORVANE_SOAK_SECONDS", 90);
  const auto restart_every = PositiveFromEnvironment("CORVANE_SOAK_RESTART_EVERY", 50);
  const auto flood_every = PositiveFromEnvironment("CORVANE_SOAK_FLOOD_EVERY", 30);
  if (!seconds || !restart_every || !flood_every || *seconds < 60) return std::nullopt;
  SoakSettings settings;
  settings.duration = std::chrono::seconds(std::llround(*seconds));
  settings.restart_every = std::chrono::seconds(std::llround(*restart_every));
  settings.flood_every = std::chrono::seconds(std::llround(*flood_every));
  settings.warm_up = std::min(std::chrono::seconds(300), settings.duration / 3);
  return settings;
}

// A span of the run, in seconds since its origin, in which the test disturbed corvane.
struct Disturbance {
  enum class Kind { kRestart, kFlood };
  Kind kind;
  double from = 0;
  double to = 0;

  [[nodiscard]] double settled() const { return to + (kind == Kind::kRestart ? kAfterRestart : kAfterFlood); }
};

// When the log's error lines that begin with `starts` were written, in seconds since `origin`.
std::vector<double> ErrorTimes(const std::string& log, const std::string& starts,
                               std::chrono::system_clock::time_point origin) {
  const std::regex line(R"(\[ERROR\] (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z  \[[^\]]*\]:  (.*))");
  std::vector<double> times;
  std::istringstream lines(log);
  std::smatch parts;
  for (std::string text; std::getline(lines, text);) {
    if (!std::regex_match(text, parts, line) || !parts[3].str().starts_with(starts)) continue;
    std::tm fields{};
    ::strptime(parts[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    const double written = static_cast<double>(::timegm(&fields)) + std::stod("0" + parts[2].str());
    times.push_back(written - std::chrono::duration<double>(origin.time_since_epoch()).count());
  }
  return times;
}

double Since(Clock::time_point origin) { return std::chrono::duration<double>(Clock::now() - origin).count(); }

// libvirtd stopped as a package upgrade stops it (SIGTERM; SIGKILL when it lingers) and started again.
// Empty when it answers again; otherwise what went wrong.
std::string RestartLibvirtd() {
  const auto daemon = SandboxDaemon::Pid();
  if (!daemon) return "no libvirtd to restart";
  ::kill(*daemon, SIGTERM);
  if (!Eventually([&] { return ::kill(*daemon, 0) != 0; }, 30s)) {
    ::kill(*daemon, SIGKILL);
    Eventually([&] { return ::kill(*daemon, 0) != 0; }, 10s);
  }
  return SandboxDaemon::Start() ? "" : "libvirtd did not start again";
}

// A flood as a port scanner makes it: connections that never begin their TLS handshake, and connections
// that send the first bytes of one and stop, held for a moment and dropped. Returns how many connected.
std::size_t Flood(int port) {
  std::vector<std::unique_ptr<HttpConnection>> flood;
  std::size_t connected = 0;
  for (std::size_t i = 0; i < kFloodConnections; ++i) {
    flood.push_back(std::make_unique<HttpConnection>(port, 5s));
    if (!flood.back()->connected()) continue;
    ++connected;
    if (i % 2 == 1) flood.back()->SendRaw(std::string("\x16\x03\x01\x02\x00\x01", 6));
  }
  std::this_thread::sleep_for(kFloodHeld);
  return connected;
}

// A percentile of `values` (sorted here), in the values' unit; 0 when there are none.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// The first few texts in full, for a failure message that stays readable.
std::string FirstOf(const std::vector<std::string>& texts) {
  std::string shown = std::to_string(texts.size()) + " in all; the first:";
  for (std::size_t i = 0; i < std::min<std::size_t>(texts.size(), 3); ++i) shown += "\n--- " + texts[i].substr(0, 3000);
  return shown;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SandboxDaemon::Unusable()) GTEST_SKIP() << *why;
    for (const char* tool : {"promtool", "curl", "prometheus", "virt-admin"}) {
      if (RunCommand(std::string("command -v ") + tool + " >/dev/null").status != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    if (RunningDomains().empty()) GTEST_SKIP() << "no running domain; run scripts/sandbox-hypervisor up 3";
    const auto settings = SettingsFromEnvironment();
    ASSERT_TRUE(settings) << "CORVANE_SOAK_SECONDS (at least 60), CORVANE_SOAK_RESTART_EVERY and "
                             "CORVANE_SOAK_FLOOD_EVERY must be positive numbers";
    settings_ = *settings;
    ASSERT_THAT(DomainChurn::RemoveAll(kChurnPrefix), IsEmpty()) << "domains left by an earlier run";
  }

  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_THAT(DomainChurn::RemoveAll(kChurnPrefix), IsEmpty());
    }
  }

  // The restarts and floods of the run, in time order: restarts every restart_every seconds but none in
  // the last 20, floods every flood_every seconds from 10 s on.
  [[nodiscard]] std::vector<std::pair<double, Disturbance::Kind>> Schedule() const {
    std::vector<std::pair<double, Disturbance::Kind>> plan;
    const auto end = static_cast<double>(settings_.duration.count());
    for (auto at = static_cast<double>(settings_.restart_every.count()); at <= end - 20;
         at += static_cast<double>(settings_.restart_every.count())) {
      plan.emplace_back(at, Disturbance::Kind::kRestart);
    }
    for (double at = 10; at < end - 5; at += static_cast<double>(settings_.flood_every.count())) {
      plan.emplace_back(at, Disturbance::Kind::kFlood);
    }
    std::sort(plan.begin(), plan.end());
    return plan;
  }

  SoakSettings settings_;
};

TEST_F(Soak, EveryFeatureOnWhileDomainsComeAndGoLibvirtdRestartsAndFloodsCome) {
  const DaemonRunsAfterwards restart_whatever_happens;
  Certificates certs;
  const std::string password = "soak-password";
  certs.dir().Write("password", password);
  const std::string web_config = "tls_server_config:\n  cert_file: " + certs.Path("server.pem") +
                                 "\n  key_file: " + certs.Path("server-key.pem") +
                                 "\nbasic_auth_users:\n  prometheus: '" + BcryptHash("prometheus", password) + "'\n";
  Corvane corvane({.extra_config = kEverythingOn,
                   .log_block = "  max_size: 1GB\n",
                   .libvirt_uri = kSystemUri,
                   .files = {{"web.yml", web_config}},
                   .rlimits = {{RLIMIT_NOFILE, kOpenFiles}}});
  ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
  const pid_t pid = corvane.process().pid();
  const ScrapeTarget target{
      .port = corvane.port(), .ca_file = certs.Path("ca.pem"), .user = "prometheus", .password = password};
  const PrometheusServer prometheus(
      {{"corvane", corvane.port(),
        std::string(kPrometheusTiming) + "    scheme: https\n    tls_config:\n" + "      ca_file: " + target.ca_file +
            "\n    basic_auth:\n" + "      username: prometheus\n      password_file: " + certs.Path("password") +
            "\n"}},
      {});

  const auto origin = Clock::now();
  const auto origin_system = std::chrono::system_clock::now();
  DomainChurn churn(kChurnPrefix + std::to_string(::getpid()) + "-", 1, 2);
  // The churn's domains stop within the run, and a domain that stops starts its counters over (libvirt
  // reads the vCPUs' delay as 0 once their threads are gone): their series are not compared.
  InStepScrapers scrapers(target, 2, origin, kScrapeInterval, kScrapeTimeout, std::string("vm=\"") + kChurnPrefix);
  // Read half-way between the clients' scrapes, when none of theirs is in flight.
  FootprintTrail trail(pid, origin, kScrapeInterval / 2);

  std::vector<Disturbance> disturbances;
  std::vector<std::string> restart_faults;
  std::size_t flood_connections = 0;
  for (const auto& [at, kind] : Schedule()) {
    std::this_thread::sleep_until(origin + std::chrono::duration<double>(at));
    if (corvane.process().Wait(0ms)) break;
    Disturbance disturbance{.kind = kind, .from = Since(origin)};
    if (kind == Disturbance::Kind::kRestart) {
      if (std::string fault = RestartLibvirtd(); !fault.empty()) restart_faults.push_back(fault);
    } else {
      flood_connections += Flood(corvane.port());
    }
    disturbance.to = Since(origin);
    disturbances.push_back(disturbance);
  }
  corvane.process().Wait(
      std::chrono::duration_cast<std::chrono::milliseconds>(origin + settings_.duration - Clock::now()));
  scrapers.Stop();
  trail.Stop();
  churn.Stop();
  const double elapsed = Since(origin);
  ASSERT_EQ(corvane.process().Wait(0ms), std::nullopt) << "corvane ended: " << corvane.process().Stderr();
  EXPECT_THAT(restart_faults, IsEmpty());

  // Scrapes: whole, or bounded around a restart; never a fault.
  const auto around_a_restart = [&](double at) {
    return std::any_of(disturbances.begin(), disturbances.end(), [&](const Disturbance& d) {
      return d.kind == Disturbance::Kind::kRestart && at >= d.from - static_cast<double>(kScrapeTimeout.count()) &&
             at <= d.settled();
    });
  };
  // libvirt 9.0 fails the whole statistics call when one domain's QEMU goes away while the call reads
  // it: the documented answer without the hypervisor's samples, caused here by the churn.
  const auto failed_calls = ErrorTimes(corvane.Log(), "Failed to get domain stats: ", origin_system);
  const auto after_a_failed_call = [&](const ScrapeRecord& record) {
    return std::any_of(failed_calls.begin(), failed_calls.end(),
                       [&](double at) { return at >= record.at - 0.5 && at <= record.at + record.seconds + 0.5; });
  };
  std::vector<std::string> faults;
  std::vector<double> whole_ms;
  std::size_t scrapes = 0, whole = 0, bounded = 0;
  double bounded_max_ms = 0;
  for (const auto& client : scrapers.Records()) {
    for (const ScrapeRecord& record : client) {
      ++scrapes;
      const std::string when = "scrape at " + std::to_string(record.at) + " s: ";
      if (record.kind == ScrapeRecord::Kind::kFault) {
        faults.push_back(when + record.fault);
      } else if (record.kind == ScrapeRecord::Kind::kWhole) {
        ++whole;
        whole_ms.push_back(record.seconds * 1000);
      } else {
        ++bounded;
        bounded_max_ms = std::max(bounded_max_ms, record.seconds * 1000);
        if (!around_a_restart(record.at) && !after_a_failed_call(record)) {
          faults.push_back(when + "the bounded answer while libvirtd was up, in " + std::to_string(record.seconds) +
                           " s");
        }
      }
    }
    ASSERT_FALSE(client.empty());
    EXPECT_EQ(client.back().kind, ScrapeRecord::Kind::kWhole) << "the last scrape has the hypervisor's samples";
  }
  EXPECT_TRUE(faults.empty()) << FirstOf(faults);
  // A client skips the instants that its scrape and promtool's check overran, as Prometheus does; at
  // least half are kept.
  EXPECT_GE(static_cast<double>(scrapes), 0.5 * 2 * elapsed / std::chrono::seconds(kScrapeInterval).count());

  // Prometheus: up all along.
  const std::string range = "[" + std::to_string(static_cast<int>(elapsed)) + "s]";
  const auto up_min = prometheus.Query("min_over_time(up{job=\"corvane\"}" + range + ")");
  const auto up_count = prometheus.Query("count_over_time(up{job=\"corvane\"}" + range + ")");
  ASSERT_EQ(up_min.size(), 1U) << prometheus.Log();
  ASSERT_EQ(up_count.size(), 1U);
  EXPECT_EQ(up_min[0].value, 1) << "Prometheus failed a scrape of corvane";
  EXPECT_GE(up_count[0].value, 0.9 * elapsed / 2) << "Prometheus scraped less often than every 2 s";

  // The footprint after the warm-up, at rest.
  const auto samples = trail.Samples();
  std::vector<FootprintSample> quiet;
  for (const FootprintSample& sample : samples) {
    const bool disturbed = std::any_of(disturbances.begin(), disturbances.end(), [&](const Disturbance& d) {
      return sample.at >= d.from - 1 && sample.at <= d.settled();
    });
    if (sample.at >= static_cast<double>(settings_.warm_up.count()) && !disturbed) quiet.push_back(sample);
  }
  ASSERT_GE(quiet.size(), 10U) << "too few quiet samples after the warm-up to judge the footprint";
  std::string slopes;
  for (const SlopeBound& bound : kSlopeBounds) {
    const auto slope = SlopePerMinute(quiet, bound.value);
    ASSERT_TRUE(slope) << bound.figure;
    slopes += " " + std::string(bound.figure) + "_per_min=" + std::to_string(*slope);
    if (std::string_view(bound.figure) == "resident_kib" && !ResidentMemoryTells(quiet)) continue;
    EXPECT_LE(*slope, LongForm(quiet) ? bound.most_per_minute : bound.most_per_minute_short)
        << bound.figure << " grow after the warm-up";
  }

  // Guest data survived the restarts: the guest, when it runs, is read again.
  const bool guest_runs = RunningDomains().contains(kGuest);
  if (guest_runs) {
    const std::string agent_up =
        "libvirt_domain_guest_agent_up{host=\"" + VirshHostname() + "\",vm=\"" + kGuest + "\"}";
    EXPECT_TRUE(Eventually(
        [&] {
          const auto answer = RunCommand("curl -sS --cacert " + target.ca_file + " -u prometheus:" + password +
                                         " https://127.0.0.1:" + std::to_string(target.port) + "/metrics");
          return SampleValue(answer.out, agent_up) == 1;
        },
        60s, 1s))
        << "the guest's agent is not read after the restarts";
  }

  // The log: no error beyond those the test caused.
  std::vector<std::string> unexpected;
  std::vector<std::size_t> allowed_seen(std::size(kAllowedErrors));
  for (const std::string& line : corvane.LogMessages()) {
    const bool error = line.starts_with("ERROR ") || line.starts_with("FATAL ") || line.starts_with("PANIC ");
    if (!error) continue;
    const std::string message = line.substr(line.find(' ') + 1);
    const auto* allowed = std::find_if(std::begin(kAllowedErrors), std::end(kAllowedErrors),
                                       [&](const AllowedError& e) { return message.starts_with(e.starts); });
    if (allowed == std::end(kAllowedErrors)) {
      unexpected.push_back(line);
    } else {
      ++allowed_seen[static_cast<std::size_t>(allowed - std::begin(kAllowedErrors))];
    }
  }
  EXPECT_TRUE(unexpected.empty()) << FirstOf(unexpected);

  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(30s), 0) << corvane.process().Stderr();

  // The figures of the run, for bench/run soak-all.
  const auto restarts = std::count_if(disturbances.begin(), disturbances.end(),
                                      [](const Disturbance& d) { return d.kind == Disturbance::Kind::kRestart; });
  const auto first = quiet.front();
  const auto last = quiet.back();
  std::optional<double> clients_first;
  std::optional<double> clients_last;
  for (const FootprintSample& sample : quiet) {
    if (!sample.libvirtd_clients) continue;
    if (!clients_first) clients_first = sample.libvirtd_clients;
    clients_last = sample.libvirtd_clients;
  }
  const auto cycles = churn.Read();
  std::cout << "soak: seconds=" << elapsed << " warm_up_s=" << settings_.warm_up.count() << " restarts=" << restarts
            << " floods=" << disturbances.size() - static_cast<std::size_t>(restarts)
            << " flood_connections=" << flood_connections << " scrapes=" << scrapes << " whole=" << whole
            << " bounded=" << bounded << " faults=" << faults.size() << " p50_ms=" << Percentile(whole_ms, 0.5)
            << " p99_ms=" << Percentile(whole_ms, 0.99) << " max_ms=" << Percentile(whole_ms, 1)
            << " bounded_max_ms=" << bounded_max_ms << " prometheus_up_min=" << up_min[0].value
            << " prometheus_scrapes=" << up_count[0].value << " quiet_samples=" << quiet.size() << slopes
            << " resident_judged=" << (ResidentMemoryTells(quiet) ? "yes" : "no")
            << " descriptors_first=" << first.descriptors << " descriptors_last=" << last.descriptors
            << " threads_first=" << first.threads << " threads_last=" << last.threads
            << " resident_kib_first=" << first.resident_kib << " resident_kib_last=" << last.resident_kib
            << " libvirtd_clients_first=" << clients_first.value_or(-1)
            << " libvirtd_clients_last=" << clients_last.value_or(-1) << " churn_cycles=" << cycles.cycles
            << " churn_failed=" << cycles.faults.size() << " guest=" << (guest_runs ? "read" : "absent")
            << " unexpected_errors=" << unexpected.size() << "\n";
  for (const FootprintSample& sample : samples) {
    std::cout << "soak-sample: at=" << sample.at << " descriptors=" << sample.descriptors
              << " threads=" << sample.threads << " resident_kib=" << sample.resident_kib
              << " libvirtd_clients=" << sample.libvirtd_clients.value_or(-1) << "\n";
  }
  for (const Disturbance& d : disturbances) {
    std::cout << "soak-disturbance: " << (d.kind == Disturbance::Kind::kRestart ? "restart" : "flood")
              << " from=" << d.from << " to=" << d.to << "\n";
  }
  if (HasFailure()) {
    std::cout << "soak-origin: " << std::chrono::duration<double>(origin_system.time_since_epoch()).count()
              << " s since the epoch\n";
    std::istringstream log(corvane.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("[ERROR]")) std::cout << "soak-log: " << line.substr(0, 300) << "\n";
    }
  }
  for (std::size_t i = 0; i < std::size(kAllowedErrors); ++i) {
    if (allowed_seen[i] > 0) {
      std::cout << "soak-error: count=" << allowed_seen[i] << " starts=" << kAllowedErrors[i].starts
                << "| cause=" << kAllowedErrors[i].cause << "\n";
    }
  }
}

}  // namespace
}  // namespace corvane::testing
