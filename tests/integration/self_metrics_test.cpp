// corvane's own health families on the real binary: off by default, how libvirt went, the process as
// /proc shows it, answers counted exactly, the connection table, and the web configuration's reloads.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "support/certificates.hpp"
#include "support/corvane.hpp"
#include "support/exposition.hpp"
#include "support/poll.hpp"
#include "support/shell.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Turns the metrics page into a map from series, labels included, to value, and compares it with
// something observed independently: /proc, the answers the client received, the connections the
// test holds open, or the log. Scrape fetches and parses the page and Value looks a series up.
// Tests of counters take a page before and after and compare the differences; tests of gauges that
// settle with a delay poll until the figures match. Most servers here are started with this line
// in their configuration.
constexpr const char* kSelfMetrics = "self_metrics: true\n";

// A failed scrape is recorded as a test failure but does not stop the caller, which goes on with
// an empty map if there was no answer at all.
std::map<std::string, double> Scrape(const Corvane& corvane) {
  auto answer = corvane.Get("/metrics");
  EXPECT_TRUE(answer && answer->status == 200);
  return answer ? ParseSamples(answer->body) : std::map<std::string, double>{};
}

// A missing series reads as 0, so a counter that first appears between two scrapes still gives the
// right difference. It also means that a check for 0 cannot tell a zero from an absent series;
// where that matters, test with contains first.
double Value(const std::map<std::string, double>& samples, const std::string& series) {
  const auto found = samples.find(series);
  return found == samples.end() ? 0 : found->second;
}

TEST(SelfMetrics, OffByDefaultAndANonBooleanTakesTheFileErrorPath) {
  // The exact page is compared, so a single extra family fails the test. The value `maybe` must
  // leave the setting off and the server serving.
  for (const std::string config : {"", "self_metrics: false\n", "self_metrics: maybe\n"}) {
    Corvane corvane({.extra_config = config});
    auto answer = corvane.Get("/metrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n")
        << config;
  }
  // A list cannot be read as a boolean at all, so here the log must report the failure and name
  // the key.
  Corvane bad({.extra_config = "self_metrics: [yes]\n"});
  EXPECT_THAT(bad.Log(), HasSubstr("Failed to unpack config: "));
  EXPECT_THAT(bad.Log(), HasSubstr("self_metrics"));
}

TEST(SelfMetrics, LibvirtUpFollowsTheConnectionAndVersionsAreKnown) {
  Corvane reachable({.extra_config = kSelfMetrics});
  // The socket path does not exist, so this server runs normally but cannot reach libvirt.
  Corvane unreachable({.extra_config = kSelfMetrics, .libvirt_uri = "qemu:///system?socket=/nonexistent"});

  auto up = Scrape(reachable);
  EXPECT_EQ(Value(up, "libvirt_up"), 1);
  EXPECT_EQ(Value(up, "libvirt_domains"), 1);  // the test driver's one domain
  EXPECT_GT(Value(up, "libvirt_scrape_duration_seconds"), 0);
  EXPECT_LT(Value(up, "libvirt_scrape_duration_seconds"), 10);
  // The version labels are not known in advance, so the series is found by its prefix and its
  // shape checked. The flag makes the test fail if the loop matched nothing.
  bool versions = false;
  for (const auto& [series, value] : up) {
    if (series.starts_with("libvirt_versions_info{")) {
      versions = true;
      EXPECT_THAT(
          series,
          ::testing::MatchesRegex(
              R"(libvirt_versions_info\{daemon="[0-9]+\.[0-9]+\.[0-9]+",hypervisor="[0-9]+\.[0-9]+\.[0-9]+",library="[0-9]+\.[0-9]+\.[0-9]+"\})"));
      EXPECT_EQ(value, 1);
    }
  }
  EXPECT_TRUE(versions);
  EXPECT_EQ(Value(up, "corvane_build_info{version=\"" CORVANE_VERSION "\"}"), 1);

  auto down = Scrape(unreachable);
  // Needed before the lookup below: operator[] would insert a missing series as 0 and the
  // comparison would pass.
  ASSERT_TRUE(down.contains("libvirt_up"));
  EXPECT_EQ(down["libvirt_up"], 0);
  EXPECT_EQ(Value(down, "libvirt_domains"), 0);
  EXPECT_EQ(Value(down, "exporter_status"), 1);
  for (const auto& [series, value] : down) EXPECT_THAT(series, Not(HasSubstr("libvirt_versions_info")));
}

// promtool's lint finds nothing to say about the families of a first and a later scrape.
TEST(SelfMetrics, PromtoolFindsTheFamiliesClean) {
  if (RunCommand("command -v promtool").status != 0) GTEST_SKIP() << "promtool is not installed";
  Corvane corvane({.extra_config = kSelfMetrics});
  // The second page is taken after an answer has been counted, so it can hold series that the
  // first did not.
  for (int i = 0; i < 2; ++i) {
    auto answer = corvane.Get("/metrics");
    ASSERT_TRUE(answer);
    const auto file = corvane.dir().path() / "exposition.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // promtool reads it.
    std::ofstream(file) << answer->body;
    const auto lint = RunCommand("promtool check metrics < " + file.string() + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    EXPECT_EQ(lint.out, "");
  }
}

// Units differ: CPU time is already converted to seconds, while the start time stays in clock
// ticks since boot and resident memory in pages, for the caller to convert.
struct ProcStat {
  double cpu_seconds = 0;
  double threads = 0;
  double start_ticks = 0;
  double vsize = 0;
  double rss_pages = 0;
};

ProcStat ReadProcStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself contain spaces or
  // parentheses, so splitting starts after the last one. Skipping two characters, the parenthesis
  // and the space, makes the first word read field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> field(3);  // fields 1 and 2 stay empty: field n is field[n]
  for (std::string word; fields >> word;) field.push_back(word);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 14 and 15 are user and system time. With 100 ticks a second, 250 and 50 ticks give 3
  // seconds.
  return {.cpu_seconds = (std::stod(field[14]) + std::stod(field[15])) / ticks,
          .threads = std::stod(field[20]),
          .start_ticks = std::stod(field[22]),
          .vsize = std::stod(field[23]),
          .rss_pages = std::stod(field[24])};
}

double BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    // The prefix is six characters long; what follows is the boot time in seconds since the epoch.
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return 0;
}

double SoftLimitOfOpenFiles(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(file, line);) {
    // The limit's name is padded so that the values begin at column 26. stod skips blanks and
    // stops after the first number, which is the soft limit; it throws if the limit is not a
    // number, as with `unlimited`.
    if (line.starts_with("Max open files")) return std::stod(line.substr(26));
  }
  return 0;
}

TEST(SelfMetrics, ProcessFamiliesAgreeWithProc) {
  Corvane corvane({.extra_config = kSelfMetrics});
  const pid_t pid = corvane.process().pid();
  // The scrape's connection stays open, idle, while /proc is read: its descriptor and thread count in both.
  HttpConnection connection(corvane.port());
  // CPU time only grows, so readings taken on either side of the request must enclose the value
  // the page reports.
  const ProcStat before = ReadProcStat(pid);
  const auto answer = connection.Request("GET", "/metrics");
  const ProcStat after = ReadProcStat(pid);
  ASSERT_TRUE(answer);
  const auto samples = ParseSamples(answer->body);
  const auto fds =
      static_cast<double>(std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                                        std::filesystem::directory_iterator()));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  EXPECT_GE(Value(samples, "process_cpu_seconds_total"), before.cpu_seconds);
  EXPECT_LE(Value(samples, "process_cpu_seconds_total"), after.cpu_seconds);
  // Boot time plus the start offset: a boot time of 1000 and 250 ticks at 100 a second give
  // 1002.5.
  EXPECT_DOUBLE_EQ(Value(samples, "process_start_time_seconds"), BootTime() + after.start_ticks / ticks);
  EXPECT_EQ(Value(samples, "process_max_fds"), SoftLimitOfOpenFiles(pid));
  // Connections that an earlier request of the test's Corvane left may close in between.
  EXPECT_NEAR(Value(samples, "process_open_fds"), fds, 1);
  EXPECT_NEAR(Value(samples, "process_threads"), after.threads, 1);
  // Memory use can move between the scrape and the reading of /proc, so both figures get a
  // relative margin, wider for resident memory.
  EXPECT_NEAR(Value(samples, "process_virtual_memory_bytes"), after.vsize, after.vsize * 0.05);
  EXPECT_NEAR(Value(samples, "process_resident_memory_bytes"), after.rss_pages * page, after.rss_pages * page * 0.1);
}

// Every answer is counted once, under its route and status, including those of the rate limiter and of
// basic authentication; the counts are compared with what the client received.
TEST(SelfMetrics, AnswersAreCountedExactly) {
  // The name and password here must agree with the Authorization header built below.
  const std::string users = "basic_auth_users:\n  alice: '" + BcryptHash("alice", "pw") + "'\n";
  Corvane corvane({.args = {"--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=2s"},
                   .extra_config = std::string(kSelfMetrics) + "web_config_file: web.yml\n",
                   .files = {{"web.yml", users}}});
  const std::vector<std::pair<std::string, std::string>> alice = {{"Authorization", "Basic YWxpY2U6cHc="}};
  std::map<std::string, double> sent;  // series of corvane_http_requests_total to answers received
  // `route` is the label expected on the page, not the path: /nothing/here is counted as `other`.
  // The key is built from the status actually received, so the test need not predict which
  // requests the rate limiter turns away.
  auto get = [&](const std::string& route, const std::string& target, bool authorised = true) {
    auto answer = corvane.Get(target, authorised ? alice : decltype(alice){});
    ASSERT_TRUE(answer);
    sent["corvane_http_requests_total{code=\"" + std::to_string(answer->status) + "\",route=\"" + route + "\"}"] += 1;
  };
  // The counts as a scrape that got through shows them; its own answer is counted after its gather.
  auto read = [&] {
    decltype(ParseSamples(std::string())) samples;
    // Refused attempts are answers too, so each one is added to `sent` before the retry. A missing
    // answer is filed under code 0, which makes the comparison below fail.
    const bool admitted = Eventually(
        [&] {
          auto answer = corvane.Get("/metrics", alice);
          sent["corvane_http_requests_total{code=\"" + std::to_string(answer ? answer->status : 0) +
               "\",route=\"metrics\"}"] += 1;
          if (!answer || answer->status != 200) return false;
          samples = ParseSamples(answer->body);
          return true;
        },
        30s, 200ms);
    EXPECT_TRUE(admitted) << "no scrape got through the rate limit within 30 s";
    return samples;
  };
  auto before = read();
  // Attempts made before the admitted scrape are already included in `before`, so they must not be
  // expected again in the difference.
  sent.clear();
  sent["corvane_http_requests_total{code=\"200\",route=\"metrics\"}"] = 1;  // `before`'s own, counted after it
  // Five requests in a row exceed the limit of three, so that at least one 429 is among the
  // answers compared.
  for (int i = 0; i < 5; ++i) get("metrics", "/metrics");
  get("metrics", "/metrics", false);
  get("other", "/nothing/here");
  get("other", "/nothing/here", false);
  get("landing", "/");
  get("favicon", "/favicon.ico");
  get("favicon", "/favicon.ico");
  auto after = read();
  // Say n of the metrics requests in between got 200. `sent` then holds 1 for the first scrape, n,
  // and 1 for the last; taking one off leaves n + 1, which is what the page's counter has grown
  // by.
  sent["corvane_http_requests_total{code=\"200\",route=\"metrics\"}"] -= 1;  // counted after `after`

  EXPECT_GE(sent["corvane_http_requests_total{code=\"429\",route=\"metrics\"}"], 1) << "the rate limiter answered";
  for (const auto& [series, count] : sent) {
    EXPECT_EQ(Value(after, series) - Value(before, series), count) << series;
  }
  // Two of the requests above were sent without credentials, and those with valid ones must not
  // add to the count.
  EXPECT_EQ(Value(after, "corvane_http_auth_failures_total") - Value(before, "corvane_http_auth_failures_total"), 2);
  // The opposite direction: an answer filed under an unexpected code or route would escape the
  // loop above, but its series is not in `sent` and fails here.
  for (const auto& [series, value] : after) {
    if (series.starts_with("corvane_http_requests_total")) {
      EXPECT_TRUE(sent.contains(series)) << series;
    }
  }
}

// The scrape that reads the gauges is itself a connection being served, so `busy` is 1 even when
// nothing else is open.
std::map<std::string, double> Connections(const Corvane& corvane) {
  auto samples = Scrape(corvane);
  return {{"waiting", Value(samples, "corvane_http_connections{state=\"waiting\"}")},
          {"idle", Value(samples, "corvane_http_connections{state=\"idle\"}")},
          {"busy", Value(samples, "corvane_http_connections{state=\"busy\"}")}};
}

TEST(SelfMetrics, ConnectionGaugesFollowTheTableAndEvictionsAreCounted) {
  // The low descriptor limit keeps the connection limit below 100, so that the test can afford to
  // fill the table. The limit itself is read from the page rather than assumed.
  Corvane corvane({.extra_config = kSelfMetrics, .rlimits = {{RLIMIT_NOFILE, 100}}});
  const double limit = Value(Scrape(corvane), "corvane_http_connection_limit");
  ASSERT_GT(limit, 3);
  ASSERT_LT(limit, 100);
  {
    std::vector<std::unique_ptr<HttpConnection>> idle;
    std::vector<std::unique_ptr<HttpConnection>> waiting;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(std::make_unique<HttpConnection>(corvane.port()));
      // What separates the two groups is an answered request: these three have had one and count
      // as idle, while the two opened next send nothing and count as waiting.
      ASSERT_TRUE(idle.back()->Request("GET", "/"));
    }
    for (int i = 0; i < 2; ++i) waiting.push_back(std::make_unique<HttpConnection>(corvane.port()));
    const std::map<std::string, double> open{{"waiting", 2}, {"idle", 3}, {"busy", 1}};  // busy: the scrape
    EXPECT_TRUE(Eventually([&] { return Connections(corvane) == open; }, 10s));
  }
  // Leaving the block destroyed all five connections, and the gauges must fall back once the
  // server has noticed.
  const std::map<std::string, double> closed{{"waiting", 0}, {"idle", 0}, {"busy", 1}};
  EXPECT_TRUE(Eventually([&] { return Connections(corvane) == closed; }, 10s));

  // At the bound, a newcomer takes the place of the connection idle longest. The scrapes go over one kept
  // connection, used just before the bound is reached, so that they open no other and are not the one
  // closed. The figures settle once the last answer's connection is idle and the closed one's thread ended.
  HttpConnection scraper(corvane.port());
  std::vector<std::unique_ptr<HttpConnection>> filling;
  // Leaves one place for the scraper. With a limit of 50 the loop opens 49 connections, which
  // together with the scraper fill the table exactly.
  for (int i = 0; i + 1 < static_cast<int>(limit); ++i) {
    filling.push_back(std::make_unique<HttpConnection>(corvane.port()));
    ASSERT_TRUE(filling.back()->Request("GET", "/favicon.ico"));
  }
  // Makes the scraper the most recently used connection, so that the first of `filling` has been
  // idle longest and is the one to go.
  ASSERT_TRUE(scraper.Request("GET", "/metrics"));
  // One connection more than the limit, which forces the eviction.
  filling.push_back(std::make_unique<HttpConnection>(corvane.port()));
  ASSERT_TRUE(filling.back()->Request("GET", "/favicon.ico"));
  std::map<std::string, double> samples;
  const auto settled = [&] {
    auto answer = scraper.Request("GET", "/metrics");
    if (!answer || answer->status != 200) return false;
    samples = ParseSamples(answer->body);
    // With a full table the scraper is busy with this very request and the others are idle: 49 of
    // 50. Fewer means that the table has not settled yet.
    return Value(samples, "corvane_http_connections{state=\"idle\"}") == limit - 1;
  };
  EXPECT_TRUE(Eventually(settled, 10s)) << Value(samples, "corvane_http_connections{state=\"idle\"}");
  // Exactly one connection made room and the newcomer was let in, so nothing may be counted as
  // refused.
  EXPECT_EQ(Value(samples, "corvane_http_connections_evicted_total"), 1);
  EXPECT_EQ(Value(samples, "corvane_http_connections_refused_total"), 0);
}

TEST(SelfMetrics, ABrokenWebConfigurationChangeSetsTheReloadGaugeAndKeepsServing) {
  Corvane corvane({.extra_config = std::string(kSelfMetrics) + "web_config_file: web.yml\n",
                   .files = {{"web.yml", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"}}});
  auto first = Scrape(corvane);
  EXPECT_EQ(Value(first, "corvane_web_config_last_reload_successful"), 1);
  // Kept for the two later comparisons: a failed reload must leave this time untouched, and a
  // successful one must move it forward.
  const double loaded = Value(first, "corvane_web_config_last_reload_success_timestamp_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(loaded, now, 60);
  EXPECT_EQ(Value(first, "corvane_tls_handshake_failures_total"), 0);
  // The configuration has no TLS section, so the certificate family must be absent altogether,
  // while the handshake failures read 0.
  EXPECT_FALSE(first.contains("corvane_tls_certificate_not_after_timestamp_seconds"));

  // The unclosed bracket makes the file invalid YAML. The reload happens in the running server, so
  // the test waits for its log line before scraping.
  std::ofstream(corvane.dir().path() / "web.yml") << "http_server_config:\n  headers: [broken\n";
  ASSERT_TRUE(corvane.WaitForLog("Failed to reload the web configuration: ", 10s));
  auto broken = Scrape(corvane);
  EXPECT_EQ(Value(broken, "corvane_web_config_last_reload_successful"), 0);
  EXPECT_EQ(Value(broken, "corvane_web_config_last_reload_success_timestamp_seconds"), loaded);

  std::this_thread::sleep_for(1100ms);  // a later second for the timestamp
  std::ofstream(corvane.dir().path() / "web.yml")
      << "http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n";
  // The next scrape may only follow this line; before it the page could still show the failed
  // state.
  ASSERT_TRUE(corvane.WaitForLog("Web configuration reloaded from web.yml", 10s));
  auto fixed = Scrape(corvane);
  EXPECT_EQ(Value(fixed, "corvane_web_config_last_reload_successful"), 1);
  EXPECT_GT(Value(fixed, "corvane_web_config_last_reload_success_timestamp_seconds"), loaded);
}

}  // namespace
}  // namespace corvane::testing
