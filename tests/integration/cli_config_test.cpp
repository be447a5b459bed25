// The command line, the configuration file and the log file as the real binary shows them.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/corvane.hpp"
#include "support/count.hpp"
#include "support/poll.hpp"
#include "support/service_usage.hpp"

namespace corvane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One run of the binary with its expected exit status and closing text. The name becomes the test
// name through the lambda at the end of the suite, so it must be unique and hold letters, digits
// and underscores alone.
struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string stderr_end;  // what standard error ends with
};

// Ties the rows to TEST_P without any set-up of its own; each row starts a fresh process in the
// test body.
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, EndsWithTheRightStatusAndText) {
  // The usage text is laid out for the terminal width, so COLUMNS pins it to 80; without it the
  // expected texts would depend on where the tests run.
  Process process(Binary(), {GetParam().args, {{"COLUMNS", "80"}}, ""});
  ASSERT_EQ(process.Wait(20s), GetParam().status);
  // The version line comes first even when the flags are then refused. Its message holds a newline
  // that standard error shows escaped, as a backslash and an n inside the quotes, before the real
  // line end.
  EXPECT_THAT(process.Stderr(), StartsWith("level=info msg=\"corvane version: " CORVANE_VERSION "\\n\"\n"));
  EXPECT_THAT(process.Stderr(), EndsWith(GetParam().stderr_end));
}

// The last flag of the usage and the blank line after it, enough to tell that the usage was
// printed to its end. The full text is compared in the usage test below.
const std::string kUsageEnd =
    "      --use_ratelimit           use rate limit\n"
    "\n";

// The rows also fix which outcome wins. A bad value gives way to --help (status 0), yet an unknown
// flag after --help still ends with 1. A truth flag takes no value, so the "true" of
// --use_ratelimit=true is reported as a stray argument, and --no-insecure counts as a second
// --insecure. The newline that opens each error text makes the match start at the beginning of a
// line.
INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLine,
    ::testing::Values(
        CommandLineCase{"help", {"--help"}, 0, kUsageEnd}, CommandLineCase{"short_help", {"-h"}, 0, kUsageEnd},
        CommandLineCase{"help_wins_over_a_bad_value", {"--rate_limit_size=abc", "--help"}, 0, kUsageEnd},
        CommandLineCase{"unknown_flag", {"--bogus"}, 1, "\ncorvane: error: unknown long flag '--bogus', try --help\n"},
        CommandLineCase{"unknown_flag_beats_help",
                        {"--help", "--bogus"},
                        1,
                        "\ncorvane: error: unknown long flag '--bogus', try --help\n"},
        CommandLineCase{"stray_argument", {"extra"}, 1, "\ncorvane: error: unexpected extra, try --help\n"},
        CommandLineCase{
            "value_missing", {"--config"}, 1, "\ncorvane: error: expected argument for flag '--config', try --help\n"},
        CommandLineCase{
            "truth_value_with_value", {"--use_ratelimit=true"}, 1, "\ncorvane: error: unexpected true, try --help\n"},
        CommandLineCase{"repeated",
                        {"--insecure", "--no-insecure"},
                        1,
                        "\ncorvane: error: flag 'insecure' cannot be repeated, try --help\n"},
        CommandLineCase{"duration_without_unit",
                        {"--rate_limit_interval=90"},
                        1,
                        "\ncorvane: error: time: missing unit in duration \"90\", try --help\n"}),
    [](const auto& test) { return test.param.name; });

// A plain TEST may share the name CommandLine with the fixture because the parametrised suite is
// registered as Flags/CommandLine. Without that prefix, googletest would find two fixture classes
// in one suite and fail.
TEST(CommandLine, UsageListsTheServiceFlagsInDeclarationOrder) {
  Process process(Binary(), {{"--help"}, {{"COLUMNS", "80"}}, ""});
  ASSERT_EQ(process.Wait(20s), 0);
  // Cuts off the version line logged ahead of the usage. If "usage: " is absent, find gives npos
  // and substr throws, which fails the test.
  std::string usage = process.Stderr().substr(process.Stderr().find("usage: "));
  EXPECT_EQ(usage, kServiceUsageAt80);
}

// Configuration problems leave the defaults in force: these runs listen on 127.0.0.1:8080 and log to the
// default path, so they only look at what start-up writes to standard error before the log file takes over.
struct ConfigCase {
  std::string name;
  std::optional<std::string> content;  // none: the file is missing; "<dir>": a directory
  // Texts looked for one by one in standard error, with PATH standing for the path of the
  // configuration file. A text may span several lines, which must then follow each other directly.
  std::vector<std::string> stderr_lines;
};

class ConfigFileProblems : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFileProblems, AreLoggedAndTheDefaultsStay) {
  TempDir dir;
  auto path = dir.path() / "corvane.yaml";
  // An empty optional equals no string, so the missing-file row passes both branches and nothing
  // is created. The row with "" does hold a value and gets an empty file.
  if (GetParam().content == "<dir>") {
    std::filesystem::create_directory(path);
  } else if (GetParam().content) {
    dir.Write("corvane.yaml", *GetParam().content);
  }
  // The URI is given as a flag because these configurations supply none; it points the run at
  // libvirt's built-in test driver, so no daemon is needed.
  Process process(Binary(), {{"--config", path.string(), "--libvirt.uri=test:///default"}, {}, ""});
  // The process goes on running after these messages, so each text is waited for instead of
  // reading the output at exit. Separate texts may turn up in either order; only the lines inside
  // one text are tied together.
  for (const auto& line : GetParam().stderr_lines) {
    std::string expected = line;
    // Replaces the first PATH only, 4 being the length of that word, so a row's text can name the
    // path once.
    auto at = expected.find("PATH");
    if (at != std::string::npos) expected.replace(at, 4, path.string());
    EXPECT_TRUE(process.WaitForStderr(expected, 20s)) << expected << "\nin:\n" << process.Stderr();
  }
  // Nothing makes this process end by itself. It is killed and waited for so that the fixed port
  // is free again when the next row starts.
  process.Signal(SIGKILL);
  process.Wait(10s);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileProblems,
    ::testing::Values(
        ConfigCase{"missing",
                   std::nullopt,
                   {"level=error msg=\"Failed to read config file: open PATH: No such file or directory\"\n"
                    "level=info msg=\"Use default config\"\n"}},
        ConfigCase{"directory",
                   "<dir>",
                   {"level=error msg=\"Failed to read config file: read PATH: Is a directory\"\n"
                    "level=info msg=\"Use default config\"\n"}},
        ConfigCase{"empty",
                   "",
                   {"level=info msg=\"Loaded config file from: PATH\"\n"
                    "level=info msg=\"CommonConfig file loaded\"\n"}},
        ConfigCase{"comments_only",
                   "# nothing here\n\n# at all\n",
                   {"level=info msg=\"Loaded config file from: PATH\"\n"
                    "level=info msg=\"CommonConfig file loaded\"\n"}},
        ConfigCase{
            "malformed",
            "port: [8080\n",
            {"level=error msg=\"Failed to parse config file: yaml: line ", "level=info msg=\"Use default config\"\n"}},
        ConfigCase{"mistyped",
                   "port: 9100\nmax_age: 1\nlog:\n  max_age: forever\n",
                   {"level=error msg=\"Failed to parse config file: yaml: unmarshal errors:\\n  line 4: cannot "
                    "unmarshal !!str `forever` into time.Duration\"\n"
                    "level=info msg=\"Use default config\"\n"}}),
    [](const auto& test) { return test.param.name; });

TEST(ConfigFile, UnpackProblemsAndTheOverrideGoToTheLogFile) {
  Corvane corvane({.args = {"--scrape_uri", "http://from.flag"}, .extra_config = "insecure: maybe\n"});
  ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
  std::string log = corvane.Log();
  EXPECT_THAT(log, HasSubstr("]:  Failed to unpack config: yaml: unmarshal errors:\n  line 6: cannot unmarshal "
                             "!!str `maybe` into bool\n"));
  EXPECT_THAT(log, HasSubstr("]:  Use default config\n"));
  EXPECT_THAT(log, HasSubstr("]:  Using command-line parameters to override configuration parameters\n"));
}

// The libvirt test driver gives state statistics only: enough to see a group's families reach a scrape.
TEST(ConfigFile, LibvirtSettingIsLoggedOnceAndItsFamiliesServed) {
  // The groups are given as block, state but logged as state, block: the line follows a fixed
  // order, not that of the file. The cpu group is requested though it is not exported.
  Corvane corvane({.extra_config = "libvirt:\n  stats: [block, state]\n  nowait: on\n"});
  ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
  const auto response = corvane.Get("/metrics");
  ASSERT_TRUE(response);
  EXPECT_THAT(response->body, HasSubstr("# TYPE libvirt_domain_state gauge\nlibvirt_domain_state{host=\""));
  EXPECT_THAT(response->body, HasSubstr("\",vm=\"test\"} 1\n"));
  // Read after a scrape, so a line written again for each scrape would raise the count above one.
  EXPECT_EQ(Count(corvane.Log(), "Domain statistics"), 1U);
  EXPECT_THAT(corvane.Log(), HasSubstr("]:  Using command-line parameters to override configuration parameters\n"
                                       "[INFO] "));
  EXPECT_THAT(corvane.Log(), HasSubstr("]:  Domain statistics: exporting groups state, block (these and the cpu "
                                       "group requested from libvirt); nowait on\n"));
}

// A bad value fails the whole of the exporter settings: the defaults stay, with nothing exported beyond them.
TEST(ConfigFile, BadLibvirtSettingTakesTheUnpackErrorPath) {
  Corvane corvane({.extra_config = "libvirt:\n  stats: [state, disks]\n"});
  ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
  const std::string log = corvane.Log();
  EXPECT_THAT(log, HasSubstr("]:  Failed to unpack config: yaml: unmarshal errors:\n  line 7: unknown value `disks` "
                             "in libvirt.stats; allowed: state, cpu, balloon, vcpu, interface, block, perf, "
                             "iothread, dirtyrate\n"));
  EXPECT_THAT(log, HasSubstr("]:  Use default config\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Domain statistics")));
  const auto response = corvane.Get("/metrics");
  ASSERT_TRUE(response);
  // Compared whole, not searched, so that a single family beyond the exporter's own status fails
  // the test.
  EXPECT_EQ(response->body,
            "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n");
}

// The test driver answers the CPU-statistics call: its domain's figures reach the scrape from there.
TEST(ConfigFile, CgroupCpuAndSharedRoundsAreLoggedAndServed) {
  Corvane corvane({.extra_config = "libvirt:\n  stats: [cpu]\n  cpu_from: cgroup\n  share_rounds: true\n"});
  ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
  const auto response = corvane.Get("/metrics");
  ASSERT_TRUE(response);
  // The newline before the name and the brace after it match a sample, not a HELP or TYPE line.
  // The value is left open because CPU time is not a fixed figure.
  for (const char* family : {"libvirtd_cpu_usage_seconds_total", "libvirt_domain_cpu_system_seconds_total"}) {
    EXPECT_THAT(response->body,
                ::testing::ContainsRegex(std::string("\n") + family + "\\{host=\"[^\"]*\",vm=\"test\"\\} "));
  }
  // Taking cpu out of the requested groups leaves none here, and the log names the state group as
  // what is still asked of libvirt.
  EXPECT_THAT(corvane.Log(), HasSubstr("]:  Domain statistics: exporting groups cpu (these without the cpu group, and "
                                       "the state group requested from libvirt); nowait off; cpu from cgroup; shared "
                                       "rounds on\n"));
}

TEST(ConfigFile, BadCpuSourceOrShareRoundsTakesTheUnpackErrorPath) {
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {"libvirt:\n  cpu_from: qemu\n", "line 7: unknown value `qemu` in libvirt.cpu_from; allowed: stats, cgroup"},
      {"libvirt:\n  share_rounds: sometimes\n",
       "line 7: cannot unmarshal !!str `sometimes` into libvirt.share_rounds (bool)"},
  };
  // Each case starts its own instance, which is gone before the next begins. A failed ASSERT
  // leaves the whole test, so later cases are then not tried.
  for (const auto& c : cases) {
    Corvane corvane({.extra_config = c.config});
    ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
    const std::string log = corvane.Log();
    EXPECT_THAT(log,
                HasSubstr(std::string("]:  Failed to unpack config: yaml: unmarshal errors:\n  ") + c.error + "\n"));
    // An accepted libvirt setting writes this line at start-up, so its absence shows that the
    // setting was dropped.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Domain statistics")));
  }
}

TEST(ConfigFile, AnUnparsableMaxSizeStopsStartUpWithoutALogFile) {
  TempDir dir;
  auto log_dir = dir.path() / "logs";
  // 10XB is a valid YAML string, so the file loads and the failure comes later, when the size is
  // parsed. The unit appears in lower case in the message.
  auto config = dir.Write("corvane.yaml", "log:\n  max_size: 10XB\n  log_path: " + (log_dir / "x.log").string() + "\n");
  Process process(Binary(), {{"--config", config.string()}, {}, ""});
  ASSERT_EQ(process.Wait(20s), 1);
  EXPECT_THAT(process.Stderr(), EndsWith("level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"
                                         "level=error msg=\"SetUp error: unhandled size name: xb\"\n"
                                         "level=error msg=\"SetUp error: unhandled size name: xb\"\n"
                                         "unhandled size name: xb\n"));
  // The size must be refused before the log directory is made, so a failed start leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(log_dir));
}

TEST(LogFile, RotatesUnderConcurrentScrapesWithoutLosingOrRepeatingALine) {
  // Small files, and few enough scrapes that nothing falls off the end of the five kept files.
  Corvane corvane({.log_block = "  max_size: 1500\n"});
  ASSERT_TRUE(corvane.WaitUntilRunning());
  constexpr int kThreads = 4;
  constexpr int kScrapesEach = 9;
  std::vector<std::thread> scrapers;
  for (int t = 0; t < kThreads; ++t) {
    scrapers.emplace_back([&] {
      // ASSERT returns from the lambda alone: a failed scrape ends this thread's loop while the
      // others continue, and the missing scrapes then show in the count below.
      for (int i = 0; i < kScrapesEach; ++i) ASSERT_TRUE(corvane.Get("/metrics"));
    });
  }
  // Joined before the files are read, so that no scrape is still writing or rotating them.
  for (auto& scraper : scrapers) scraper.join();

  std::string all;
  std::size_t rotated = 0;
  // Oldest file first, so that the joined text is in the order it was written.
  for (const std::string suffix : {".4", ".3", ".2", ".1", ""}) {
    auto path = corvane.LogPath() + suffix;
    if (!std::filesystem::exists(path)) continue;
    std::string content = ReadFile(path);
    if (!suffix.empty()) ++rotated;
    // A file that ends in the middle of a line would mean that a rotation had split it.
    EXPECT_THAT(content, EndsWith("\n")) << path;
    all += content;
  }
  // At least two rotated files prove that rotation took place during the run. Four would fill all
  // the numbered places, and then an older file could already have been dropped, making the counts
  // below unreliable.
  EXPECT_GE(rotated, 2u) << "expected rotations with this little room per file";
  EXPECT_LT(rotated, 4u) << "the oldest file may have fallen off the end";
  // One line per scrape, 4 * 9 = 36: fewer means a lost line, more a repeated one.
  EXPECT_EQ(Count(all, "]:  Connecting to libvirt URI: test:///default\n"), std::size_t{kThreads * kScrapesEach});
  EXPECT_EQ(Count(all, "]:  Runing  corvane\n"), 1u);
  std::size_t lines = Count(all, "\n");
  // Each line but the first has a newline before its bracket: three lines hold three newlines but
  // two pairs of newline and bracket. Interleaved writes would break this balance.
  EXPECT_EQ(Count(all, "\n["), lines - 1) << "every line starts with its level word:\n" << all;
}

// Events on, beside the info families: one event connection serves both; the gauge says it is open, no
// series shows before a domain's first event, and the start-up line says so.
TEST(ConfigFile, EventFamiliesAreServedAndLogged) {
  Corvane corvane({.extra_config = "libvirt:\n  stats: [state]\n  info: [domain]\n  events: true\n"});
  ASSERT_TRUE(corvane.WaitForLog("Runing  corvane", 10s)) << corvane.process().Stderr();
  std::optional<HttpResponse> response;
  // The event connection and the domain description may come up after the server does, so scrapes
  // are repeated until one shows both. The response lives outside the lambda, so the checks below
  // look at that same scrape.
  EXPECT_TRUE(Eventually(
      [&] {
        response = corvane.Get("/metrics");
        return response && response->body.find("\nlibvirt_events_connection_up 1\n") != std::string::npos &&
               response->body.find("\nlibvirt_domain_info{") != std::string::npos;
      },
      10s));
  // The polling check does not stop the test, so this guards the reads of the body when no scrape
  // was answered at all.
  ASSERT_TRUE(response);
  EXPECT_THAT(response->body, HasSubstr("# TYPE libvirt_events_connection_up gauge\n"));
  EXPECT_THAT(response->body, ::testing::Not(HasSubstr("_events_total")));
  EXPECT_THAT(corvane.Log(), HasSubstr("]:  Domain statistics: exporting groups state (these and the cpu group "
                                       "requested from libvirt); nowait off; info domain; metadata labels none; "
                                       "events on\n"));
}

// The test driver's domain through the description cache: the info families of a scrape, and the setting
// on the start-up line.
TEST(ConfigFile, InfoFamiliesAreServedAndLogged) {
  // No stats key is given, yet the start-up line reports all groups as requested, with none
  // exported. Of the metadata label, that line shows the name alone, without namespace or path.
  Corvane corvane({.extra_config = "libvirt:\n  info: [domain, block, interface, openstack]\n  metadata_labels:\n"
                                   "    - {label: team, namespace: 'urn:x', path: owner/team}\n"});
  ASSERT_TRUE(corvane.WaitForLog("Runing  corvane", 10s)) << corvane.process().Stderr();
  // The description reader fills the cache in its own thread, so the first scrapes may come before it.
  std::optional<HttpResponse> response;
  EXPECT_TRUE(Eventually(
      [&] {
        response = corvane.Get("/metrics");
        return response && response->body.find("\nlibvirt_domain_info{") != std::string::npos;
      },
      10s));
  ASSERT_TRUE(response);
  // The labels are matched in alphabetical order. Host, machine and architecture vary with the
  // system and stay open, while the test driver's type, its "hvm" and the empty title are fixed.
  EXPECT_THAT(response->body, ::testing::ContainsRegex("\nlibvirt_domain_info\\{arch=\"[^\"]+\",domain_type=\"test\","
                                                       "host=\"[^\"]*\",machine=\"[^\"]*\",os_type=\"hvm\",title=\"\","
                                                       "uuid=\"[-0-9a-f]{36}\",vm=\"test\"\\} 1\n"));
  EXPECT_THAT(response->body, HasSubstr("# TYPE libvirt_domain_block_info gauge\n"));
  // The brace limits this to samples: the domain has no such metadata, so no series may appear,
  // but a family's header lines would not fail the check.
  EXPECT_THAT(response->body, ::testing::Not(HasSubstr("libvirt_domain_openstack_info{")));
  EXPECT_THAT(response->body, ::testing::Not(HasSubstr("libvirt_domain_metadata_info{")));
  EXPECT_THAT(corvane.Log(), HasSubstr("]:  Domain statistics: exporting no statistics groups (all groups requested "
                                       "from libvirt); nowait off; info domain, block, interface, openstack; "
                                       "metadata labels team\n"));
}

TEST(ConfigFile, BadMetadataLabelTakesTheUnpackErrorPath) {
  // "vm" is well formed as a label name but reserved, since the exporter sets it itself. This
  // error gives the entry's index, [0], instead of a line number.
  Corvane corvane({.extra_config = "libvirt:\n  metadata_labels: [{label: vm, namespace: 'urn:x', path: a}]\n"});
  ASSERT_TRUE(corvane.WaitForLog("Runing  corvane", 10s)) << corvane.process().Stderr();
  const std::string log = corvane.Log();
  EXPECT_THAT(log, HasSubstr("]:  Failed to unpack config: libvirt.metadata_labels[0]: label \"vm\" is not allowed; "
                             "allowed: [a-zA-Z_][a-zA-Z0-9_]*, not host, vm or uuid, no __ prefix, unique\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Domain statistics")));
}

}  // namespace
}  // namespace corvane::testing
