/*
 * Checks how the exporter turns YAML files and text into settings: which values win, what stays in
 * force after a failure, and the exact wording of errors and log lines. LoadConfig is judged by
 * the config it leaves behind and by what it logs, while Unpack is also judged by the error it
 * returns. Tests of those two share a fixture that points the process-wide logger at a string, so
 * the result and the log can be compared together. DecodeSettings, DecodeWebConfigFile and
 * WebConfigFile are tested without the fixture, through their results alone. Since the logger is
 * global, fixture tests must not overlap within one process.
 */
#include "exporter/config.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "logger/output.hpp"
#include "support/temp_dir.hpp"

namespace corvane::exporter {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunningAsRoot;
using corvane::testing::TempDir;

// "level: message" per line, so that tests read exactly what was logged and at which level.
class PlainLayout final : public logger::Layout {
 public:
  std::string Format(const logger::Entry& entry) override {
    return fmt::format("{}: {}\n", logger::LevelName(entry.level), entry.message);
  }
};

// Appends formatted lines to a string it co-owns with the fixture. The logger takes the writer
// itself by unique_ptr, so this shared string is the fixture's remaining way to see what was
// written.
class CaptureWriter final : public logger::Writer {
 public:
  explicit CaptureWriter(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  // Returning nullopt reports success to the logger, as an empty MaybeError means no error.
  MaybeError Write(std::string_view line) override {
    *out_ += line;
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::string> out_;
};

// Captures the process-wide logger at debug level; puts the bootstrap set-up back afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Debug level matters for the Unpack tests, which expect a debug line in the capture. The writer
  // gets a copy of the log_ pointer, so both sides work on one string.
  void SetUp() override {
    logger::Default().SetLayout(std::make_unique<PlainLayout>());
    logger::Default().SetOutput(std::make_unique<CaptureWriter>(log_));
    logger::Default().SetLevel(logger::Level::kDebug);
  }
  // The capturing writer is replaced first, so that nothing logged from here on, by InitDefaultLog
  // or by later tests, lands in this test's string.
  void TearDown() override {
    logger::Default().SetOutput(std::make_unique<logger::StderrWriter>());
    logger::InitDefaultLog();
  }

  // Runs LoadConfig on a config that starts as the defaults.
  Config Load(const std::string& path) {
    // LoadConfig edits its argument in place. Starting from the defaults means that a key left out
    // of the file shows up in the result with its default value.
    Config config = DefaultConfig();
    LoadConfig(path, config);
    return config;
  }

  [[nodiscard]] std::string Log() const { return *log_; }
  // Empties the string in place. Assigning a new string to log_ instead would leave the writer
  // filling the old one, and Log() would stay empty.
  void ClearLog() { log_->clear(); }

  TempDir dir_;

 private:
  // GoogleTest builds a new fixture object for each test, so each test starts with an empty log
  // and its own directory.
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

// The full log expected from a successful load. Comparing against it exactly also proves that no
// warning or error was logged beside these two lines.
std::string LoadedLines(const std::string& path) {
  return "info: Loaded config file from: " + path + "\ninfo: CommonConfig file loaded\n";
}

using LoadConfigTest = ConfigFileTest;

// Three ways of failing before any YAML is decoded: the open fails, the size limit is passed, and
// the read fails. Each logs one error and one info line and leaves the defaults.
TEST_F(LoadConfigTest, FileThatCannotBeReadKeepsTheDefaults) {
  const std::string missing = dir_.Path("missing.yaml");
  EXPECT_EQ(Load(missing), DefaultConfig());
  EXPECT_EQ(Log(), "error: Failed to read config file: open " + missing +
                       ": No such file or directory\ninfo: Use default config\n");

  ClearLog();
  // The text is 8 + 1048576 = 1048584 bytes, just over the limit of 1048576. It is valid YAML, a
  // port and a long comment, so the size alone causes the refusal, and reading only the first part
  // would show up as port 1.
  const std::string large = dir_.Write("large.yaml", "port: 1\n" + std::string(1 << 20, '#'));
  EXPECT_EQ(Load(large), DefaultConfig());
  EXPECT_EQ(Log(), "error: Failed to read config file: read " + large +
                       ": larger than 1048576 bytes\ninfo: Use default config\n");

  ClearLog();
  // An empty name gives the path of the directory itself. Opening a directory for reading succeeds
  // on Linux and the read then fails, which is why the message says "read" where the first case
  // says "open".
  const std::string directory = dir_.Path("");
  EXPECT_EQ(Load(directory), DefaultConfig());
  EXPECT_EQ(Log(),
            "error: Failed to read config file: read " + directory + ": Is a directory\ninfo: Use default config\n");
}

TEST_F(LoadConfigTest, UnreadableFileKeepsTheDefaults) {
  if (RunningAsRoot()) GTEST_SKIP() << "root reads files whatever their mode";
  const std::string path = dir_.Write("locked.yaml", "port: 9100\n");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(Load(path), DefaultConfig());
  EXPECT_EQ(Log(),
            "error: Failed to read config file: open " + path + ": Permission denied\ninfo: Use default config\n");
}

// Empty text, blank lines and comments alone count as a successful load that changes nothing.
// Unpack treats such a file differently and returns "EOF" for it.
TEST_F(LoadConfigTest, FileWithoutDocumentLoadsAndKeepsTheDefaults) {
  for (const char* text : {"", "\n\n", "# nothing configured here\n   # at all\n"}) {
    // The same file is rewritten on each pass, so its log lines are the same too; without
    // clearing, the second pass would see the lines twice.
    ClearLog();
    const std::string path = dir_.Write("empty.yaml", text);
    EXPECT_EQ(Load(path), DefaultConfig()) << text;
    EXPECT_EQ(Log(), LoadedLines(path)) << text;
  }
}

// A failure anywhere discards the whole file. The first two cases begin with a valid port of 9100,
// which must not survive the error further down.
TEST_F(LoadConfigTest, FileThatDoesNotDecodeLeavesTheDefaultsInFull) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // A syntax error stops at the first problem, while type errors are collected: the third case
  // reports all four bad keys in one message, each with its line. The last case has no mapping at
  // all, so the error names the whole config type as the target.
  const Case cases[] = {
      {"port: 9100\nmax_age: [1\n", "yaml: line 3: end of sequence flow not found"},
      {"port: 9100\nlog:\n  max_age: forever\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `forever` into time.Duration"},
      {"address: [a]\nport: \"9100\"\nlog: 5\nmetricsPath: {a: b}\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!str `9100` into int\n"
       "  line 3: cannot unmarshal !!int `5` into logger.Config\n"
       "  line 4: cannot unmarshal !!map into string"},
      {"log:\n  level: [debug]\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"just text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into exporter.Config"},
  };
  for (const auto& c : cases) {
    ClearLog();
    const std::string path = dir_.Write("bad.yaml", c.yaml);
    Config config = DefaultConfig();
    config.Port = 1;  // whatever was there before, the defaults are what stays in force
    LoadConfig(path, config);
    EXPECT_EQ(config, DefaultConfig()) << c.yaml;
    EXPECT_EQ(Log(), "error: Failed to parse config file: " + c.error + "\ninfo: Use default config\n") << c.yaml;
  }
}

// Gives a value for each key the test expects to be read, so the expected object is built from
// scratch and not from the defaults.
TEST_F(LoadConfigTest, FileValuesOverTheDefaults) {
  const std::string path = dir_.Write("full.yaml", R"(# every key
log:
  level: info
  log_path: /tmp/corvane.log
  max_size: 10
  max_age: 1h30m
address: 0
port: 9100
metricsPath: /probe
)");
  // Unquoted numbers are accepted for string fields and keep their spelling: max_size 10 becomes
  // "10" and address 0 becomes "0". The duration 1h30m is read as 60 + 30 = 90 minutes.
  Config want{.Logging = {.Level = "info", .LogPath = "/tmp/corvane.log", .MaxSize = "10", .MaxAge = 90min},
              .Address = "0",
              .Port = 9100,
              .MetricsPath = "/probe"};
  EXPECT_EQ(Load(path), want);
  EXPECT_EQ(Log(), LoadedLines(path));
}

TEST_F(LoadConfigTest, SingleKeysAndEmptyValues) {
  struct Case {
    std::string yaml;
    Config want;
  };
  // Builds an expected config by applying one change to a copy of the defaults, so each row states
  // only what its YAML alters.
  auto with = [](auto change) {
    Config config = DefaultConfig();
    change(config);
    return config;
  };
  // A key with no value is not the same as an absent key: "port:" gives 0 and "log:" gives an
  // empty logger::Config, not the defaults. A fraction is cut off, so 8080.9 becomes 8080. A bare
  // max_age counts nanoseconds: 604800000000000 is 604800 seconds, or 168h, which equals the
  // default. Unknown keys are ignored, key names are case-sensitive, and the later of two equal
  // keys wins.
  const Case cases[] = {
      {"port: 9100\n", with([](Config& c) { c.Port = 9100; })},
      {"port:\n", with([](Config& c) { c.Port = 0; })},
      {"port: 8080.9\n", with([](Config& c) { c.Port = 8080; })},
      {"log:\n  max_age: 604800000000000\n", DefaultConfig()},
      {"log:\n  max_age: 168h\n", DefaultConfig()},
      {"log:\n  max_size: 20MB\n", with([](Config& c) { c.Logging.MaxSize = "20MB"; })},
      {"log:\n", with([](Config& c) { c.Logging = logger::Config{}; })},
      {"log: ~\nport: 1\n", with([](Config& c) {
         // The null log section resets only the logging part; the port that follows it is still
         // read.
         c.Logging = logger::Config{};
         c.Port = 1;
       })},
      {"listen: 1.2.3.4\nscrape_uri: qemu:///session\ninsecure: maybe\n", DefaultConfig()},
      {"port: 1\nport: 2\n", with([](Config& c) { c.Port = 2; })},
      {"Port: 1\n", DefaultConfig()},
  };
  for (const auto& c : cases) {
    ClearLog();
    const std::string path = dir_.Write("config.yaml", c.yaml);
    EXPECT_EQ(Load(path), c.want) << c.yaml;
    EXPECT_EQ(Log(), LoadedLines(path)) << c.yaml;
  }
}

using UnpackTest = ConfigFileTest;

// An absent file is logged at error level yet returned as success, so a caller that looks only at
// the return value carries on with the settings it had.
TEST_F(UnpackTest, FileThatCannotBeLookedAtIsNoErrorAndKeepsTheSettings) {
  const std::string missing = dir_.Path("missing.yaml");
  config::Settings settings;
  EXPECT_FALSE(Unpack(missing, settings));
  EXPECT_EQ(settings, config::Settings{});
  EXPECT_EQ(Log(), "error: " + missing + " file not found\ndebug: Use default config\n");
}

// With mode 0 the file can still be looked up but not opened. That separates it from the absent
// file above: here the error is both logged and returned.
TEST_F(UnpackTest, FileThatCannotBeOpenedIsLoggedAndReturned) {
  if (RunningAsRoot()) GTEST_SKIP() << "root opens files whatever their mode";
  const std::string path = dir_.Write("locked.yaml", "insecure: true\n");
  ::chmod(path.c_str(), 0);
  config::Settings settings;
  MaybeError err = Unpack(path, settings);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + path + ": Permission denied");
  EXPECT_EQ(Log(), "error: Failed to open config file: open " + path + ": Permission denied\n");
  EXPECT_EQ(settings, config::Settings{});
}

// Failures after a successful open are returned without being logged, which leaves reporting to
// the caller. The settings stay as they were, even where a valid scrape_uri comes before the bad
// key, as in truth.yaml.
TEST_F(UnpackTest, ReadAndDecodeFailuresAreReturnedAndKeepTheSettings) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The files are written while this table is being built, before the loop runs, so each needs a
  // name of its own. The large one is 1048577 bytes, one more than the limit allows. Empty and
  // comment-only files both give "EOF", as there is no document to decode.
  const Case cases[] = {
      {dir_.Path(""), "read " + dir_.Path("") + ": Is a directory"},
      {dir_.Write("large.yaml", std::string((1 << 20) + 1, '#')),
       "read " + dir_.Path("large.yaml") + ": larger than 1048576 bytes"},
      {dir_.Write("empty.yaml", ""), "EOF"},
      {dir_.Write("comments.yaml", "# scrape_uri: qemu:///system\n\n# insecure: true\n"), "EOF"},
      {dir_.Write("syntax.yaml", "scrape_uri: [\n"), "yaml: line 2: end of sequence flow not found"},
      {dir_.Write("truth.yaml", "scrape_uri: test:///default\ninsecure: maybe\n"),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {dir_.Write("uri.yaml", "scrape_uri:\n  - a\ninsecure: 1\n"),
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!int `1` into bool"},
      {dir_.Write("list.yaml", "- scrape_uri: x\n"),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Settings"},
  };
  for (const auto& c : cases) {
    ClearLog();
    config::Settings settings;
    MaybeError err = Unpack(c.path, settings);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err->message(), c.error) << c.path;
    EXPECT_EQ(settings, config::Settings{}) << c.path;
    EXPECT_EQ(Log(), "") << c.path;
  }
}

// Unpack and the common configuration can share one file: each checks only the keys it reads. The
// bad port and log values are therefore ignored here, and the plain word yes is taken as true.
TEST_F(UnpackTest, TakesOnlyScrapeUriAndInsecure) {
  const std::string text = R"(
port: not-a-port
log: 5
scrape_uri: qemu+ssh://root@host/system
insecure: yes
)";
  config::Settings settings;
  EXPECT_FALSE(Unpack(dir_.Write("config.yaml", text), settings));
  EXPECT_EQ(settings, (config::Settings{.ScrapeUri = "qemu+ssh://root@host/system", .Insecure = true}));
  EXPECT_EQ(Log(), "");

  // The same file fails for the common configuration, on keys that the settings do not read.
  Config config = DefaultConfig();
  MaybeError err = DecodeConfig(text, config);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `not-a-port` into int\n"
            "  line 3: cannot unmarshal !!int `5` into logger.Config");
  EXPECT_EQ(config, DefaultConfig());
}

// Null is accepted for both keys without an error and overrides what the caller had set, giving
// the same result as a default-constructed Settings.
TEST(DecodeSettings, NullValuesEmptyTheSettings) {
  config::Settings settings{.ScrapeUri = "qemu:///system", .Insecure = true};
  EXPECT_FALSE(DecodeSettings("scrape_uri:\ninsecure: ~\n", settings));
  EXPECT_EQ(settings, config::Settings{});
}

// The key is looked up on its own, so type errors elsewhere in the file do not hide it. Text that
// cannot be parsed is let through with an empty path only if it does not mention the key; if it
// does, the call must fail.
TEST(DecodeWebConfigFile, TakesTheKeyWhateverTheOtherKeysSay) {
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"web_config_file: /etc/web.yml\n", "/etc/web.yml"},
      {"port: not-a-port\nweb_config_file: web.yml\n", "web.yml"},  // LoadConfig's problem, not this key's
      {"port: 9100\n", ""},
      {"port: [a\n", ""},   // does not parse: LoadConfig reports the file
      {"just text\n", ""},  // not a mapping: the same
      {"web_config_file: ~\n", ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(DecodeWebConfigFile(c.yaml, path), std::nullopt) << c.yaml;
    EXPECT_EQ(path, c.want) << c.yaml;
  }
  std::string path = "kept";
  // A value of the wrong type is an error, and the output keeps its earlier content. The preset
  // "kept" makes that visible, where an empty string could not.
  auto err = DecodeWebConfigFile("web_config_file: {path: x}\n", path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string");
  EXPECT_EQ(path, "kept");
  // A file that does not parse but names a web configuration: its security settings are not dropped.
  err = DecodeWebConfigFile("port: 9100\nweb_config_file: web.yml\nlog: [\n", path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "yaml: line 4: end of sequence flow not found (the file names a web configuration "
            "file, which cannot be read from it)");
  // Neither text parses, as a bracket or brace is left open. The key must still be noticed when it
  // is quoted or stands inside a flow mapping, not only as a plain word at the start of a line.
  for (const char* spelt : {"\"web_config_file\": web.yml\nlog: [\n", "{port: 1, web_config_file: w.yml\n"}) {
    EXPECT_TRUE(DecodeWebConfigFile(spelt, path)) << spelt;
  }
}

// WebConfigFile reads the file itself and puts the file's path and the key in front of the
// decoder's message, so the user can tell which file to correct.
TEST(WebConfigFile, ErrorsNameTheConfigurationFile) {
  TempDir dir;
  const std::string path = dir.Write("corvane.yaml", "web_config_file: [a, b]\n");
  auto file = WebConfigFile(path);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "configuration file " + path +
                                        ": web_config_file: yaml: unmarshal errors:\n  line 1: cannot unmarshal "
                                        "!!seq into string");
  // The value comes back as written: a relative name is not joined to the directory of the
  // configuration file.
  EXPECT_EQ(WebConfigFile(dir.Write("other.yaml", "web_config_file: web.yml\n")).value(), "web.yml");
  // An absent configuration file gives an empty name and no error, the same answer as a file
  // without the key.
  EXPECT_EQ(WebConfigFile(dir.Path("missing.yaml")).value(), "");
}

TEST(DecodeSettings, LibvirtSettingIsReadBesideTheOthers) {
  using config::LibvirtSettings;
  using Groups = std::vector<std::string>;
  // Most expected values are positional and follow the field order of LibvirtSettings, so a field
  // inserted before the end shifts them. The first field records that the libvirt key was present,
  // even when it is null or empty. For the lists of groups, null and empty differ: "stats: ~"
  // gives nullopt, "stats: []" gives an empty list. Null for the other keys leaves the default,
  // such as "stats" for cpu_from. The interval 2m30s is 120 + 30 = 150 seconds.
  const struct {
    std::string yaml;
    LibvirtSettings want;
  } cases[] = {
      {"insecure: true\n", {}},
      {"libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n  nowait: true\n",
       {true, Groups{"state", "cpu", "balloon", "vcpu", "interface", "block"}, true}},
      {"libvirt: {stats: []}\n", {true, Groups{}, false}},
      {"libvirt:\n  stats: ~\n  nowait: yes\n", {true, std::nullopt, true}},
      {"libvirt:\n  stats:\n", {true, std::nullopt, false}},
      {"libvirt:\n  stats:\n    - block\n", {true, Groups{"block"}, false}},
      {"libvirt: ~\n", {true, std::nullopt, false}},
      {"libvirt: {}\n", {true, std::nullopt, false}},
      {"libvirt:\n  stats: []\n  cpu_from: cgroup\n  share_rounds: true\n", {true, Groups{}, false, "cgroup", true}},
      {"libvirt: {cpu_from: stats, share_rounds: off}\n", {true, std::nullopt, false, "stats", false}},
      {"libvirt: {cpu_from: ~}\n", {true, std::nullopt, false, "stats", false}},
      {"libvirt:\n  info: [domain, block, interface, openstack]\n",
       {true, std::nullopt, false, "stats", false, Groups{"domain", "block", "interface", "openstack"}}},
      {"libvirt: {info: [], metadata_labels: ~}\n", {true, std::nullopt, false, "stats", false, Groups{}}},
      {"libvirt:\n  metadata_labels:\n    - label: team\n      namespace: https://example.com/ops\n"
       "      path: owner/team\n    - {label: _id2, namespace: urn:x, path: a/b/@id}\n    - {label: s, namespace: "
       "urn:y, path: '@name'}\n",
       {true,
        std::nullopt,
        false,
        "stats",
        false,
        std::nullopt,
        {{"team", "https://example.com/ops", "owner/team"}, {"_id2", "urn:x", "a/b/@id"}, {"s", "urn:y", "@name"}}}},
      {"libvirt:\n  stats: [perf, iothread, dirtyrate]\n  storage_pools: yes\n",
       {true, Groups{"perf", "iothread", "dirtyrate"}, false, "stats", false, std::nullopt, {}, true}},
      {"libvirt: {storage_pools: ~}\n", {true, std::nullopt, false, "stats", false}},
      {"libvirt:\n  jobs: true\n  storage_pools: on\n",
       {true, std::nullopt, false, "stats", false, std::nullopt, {}, true, true}},
      {"libvirt: {jobs: ~}\n", {true, std::nullopt, false, "stats", false}},
      {"libvirt:\n  events: true\n", {true, std::nullopt, false, "stats", false, std::nullopt, {}, false, false, true}},
      {"libvirt: {events: off}\n", {true, std::nullopt, false, "stats", false}},
      {"libvirt:\n  guest: [filesystem, os, hostname, users, timezone, addresses]\n  guest_interval: 5s\n",
       {.Present = true,
        .Stats = std::nullopt,
        .Guest = Groups{"filesystem", "os", "hostname", "users", "timezone", "addresses"},
        .GuestInterval = std::chrono::seconds(5)}},
      {"libvirt: {guest: [], guest_interval: 2m30s}\n",
       {.Present = true, .Stats = std::nullopt, .Guest = Groups{}, .GuestInterval = std::chrono::seconds(150)}},
      {"libvirt: {guest: ~, guest_interval: ~}\n", {true, std::nullopt, false, "stats", false}},
      {"libvirt: {guest_interval: 5s}\n",
       {true,
        std::nullopt,
        false,
        "stats",
        false,
        std::nullopt,
        {},
        false,
        false,
        false,
        std::nullopt,
        std::chrono::seconds(5)}},
  };
  for (const auto& c : cases) {
    config::Settings settings;
    // A new object for each row, so that a field the YAML does not name is compared at its default
    // and not at a value left by the row before.
    LibvirtSettings libvirt;
    EXPECT_EQ(DecodeSettings(c.yaml, settings, libvirt), std::nullopt) << c.yaml;
    EXPECT_EQ(libvirt, c.want) << c.yaml;
  }
}

// A bad libvirt or self_metrics value fails the settings as a whole, like a bad `insecure`: the errors name
// the key and, for the groups, the names allowed.
TEST(DecodeSettings, BadLibvirtValuesFailTheSettingsNamingTheKey) {
  // Each error is written without the heading line that all rows share. A wrong type is answered
  // with the type or form wanted, an unknown word in a list with the names allowed. The bool keys
  // take words such as on or yes but not numbers: share_rounds 2 is refused.
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"insecure: on\nlibvirt:\n  stats: [cpu, disk]\n",
       "line 3: unknown value `disk` in libvirt.stats; allowed: state, cpu, balloon, vcpu, interface, block, perf, "
       "iothread, dirtyrate"},
      {"libvirt:\n  stats: cpu\n",
       "line 2: cannot unmarshal !!str `cpu` into libvirt.stats (a list of: state, cpu, balloon, vcpu, interface, "
       "block, perf, iothread, dirtyrate)"},
      {"libvirt:\n  stats: [perf, iothreads]\n",
       "line 2: unknown value `iothreads` in libvirt.stats; allowed: state, cpu, balloon, vcpu, interface, block, "
       "perf, iothread, dirtyrate"},

      {"libvirt:\n  storage_pools: all\n", "line 2: cannot unmarshal !!str `all` into libvirt.storage_pools (bool)"},
      {"libvirt:\n  storage_pools: [true]\n", "line 2: cannot unmarshal !!seq into libvirt.storage_pools (bool)"},
      {"libvirt:\n  jobs: migrations\n", "line 2: cannot unmarshal !!str `migrations` into libvirt.jobs (bool)"},
      {"libvirt:\n  jobs: {all: true}\n", "line 2: cannot unmarshal !!map into libvirt.jobs (bool)"},
      {"libvirt:\n  events: lifecycle\n", "line 2: cannot unmarshal !!str `lifecycle` into libvirt.events (bool)"},
      {"libvirt:\n  nowait: sometimes\n", "line 2: cannot unmarshal !!str `sometimes` into libvirt.nowait (bool)"},
      {"libvirt: [state]\n", "line 1: cannot unmarshal !!seq into config.LibvirtSettings"},
      {"libvirt:\n  nowait: true\nself_metrics: maybe\n",
       "line 3: cannot unmarshal !!str `maybe` into self_metrics (bool)"},
      {"libvirt:\n  cpu_from: cgroups\n",
       "line 2: unknown value `cgroups` in libvirt.cpu_from; allowed: stats, cgroup"},
      {"libvirt:\n  cpu_from: [cgroup]\n",
       "line 2: cannot unmarshal !!seq into libvirt.cpu_from (one of: stats, cgroup)"},
      {"libvirt:\n  share_rounds: 2\n", "line 2: cannot unmarshal !!int `2` into libvirt.share_rounds (bool)"},
      {"libvirt:\n  info: [domain, disks]\n",
       "line 2: unknown value `disks` in libvirt.info; allowed: domain, block, interface, openstack"},
      {"libvirt:\n  metadata_labels: team\n",
       "line 2: cannot unmarshal !!str `team` into libvirt.metadata_labels (a list of mappings of: label, namespace, "
       "path)"},
      {"libvirt:\n  metadata_labels: [{label: a, ns: x, path: p}]\n",
       "line 2: unknown key `ns` in libvirt.metadata_labels; allowed: label, namespace, path"},
      {"libvirt:\n  guest: [disks]\n",
       "line 2: unknown value `disks` in libvirt.guest; allowed: filesystem, os, hostname, users, timezone, "
       "addresses"},
      {"libvirt:\n  guest: os\n",
       "line 2: cannot unmarshal !!str `os` into libvirt.guest (a list of: filesystem, os, hostname, users, "
       "timezone, addresses)"},
      {"libvirt:\n  guest_interval: [60s]\n", "line 2: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    config::Settings settings;
    config::LibvirtSettings libvirt;
    MaybeError err = DecodeSettings(c.yaml, settings, libvirt);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err->message(), "yaml: unmarshal errors:\n  " + c.error) << c.yaml;
    // Both outputs must be untouched, whichever part failed. In the first row "insecure: on" is
    // valid but is dropped because of the bad stats entry; in the self_metrics row a valid nowait
    // is dropped in the same way.
    EXPECT_EQ(settings, config::Settings{}) << c.yaml;
    EXPECT_EQ(libvirt, config::LibvirtSettings{}) << c.yaml;
  }
}

// A guest interval that is not a duration, or under 5 s (the agents would be asked more often than they
// answer), fails the settings, saying the form allowed. A bare number is refused: nanoseconds are never
// meant here.
TEST(DecodeSettings, ABadGuestIntervalFailsTheSettingsSayingTheFormAllowed) {
  const std::string allowed = "; allowed: a duration of at least 5s, such as 60s";
  // The first three values parse as durations and fail on length, with 4.999s lying just under the
  // limit and -1m showing that negative values take the same path. The last three do not parse: no
  // unit, a word, and a space before the unit.
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"4.999s", "4.999s is too short"},
      {"0s", "0s is too short"},
      {"-1m", "-1m is too short"},
      {"60", "\"60\" is not a duration"},
      {"often", "\"often\" is not a duration"},
      {"5 s", "\"5 s\" is not a duration"},
  };
  for (const auto& c : cases) {
    // The guest list is valid, so only the interval can fail. Unlike the type errors, this message
    // carries the key and no line number.
    const std::string yaml = "libvirt:\n  guest: [os]\n  guest_interval: " + c.value + "\n";
    config::Settings settings;
    config::LibvirtSettings libvirt;
    MaybeError err = DecodeSettings(yaml, settings, libvirt);
    ASSERT_TRUE(err) << yaml;
    EXPECT_EQ(err->message(), "libvirt.guest_interval: " + c.error + allowed) << yaml;
    EXPECT_EQ(libvirt, config::LibvirtSettings{}) << yaml;
  }
}

// The entries of metadata_labels are checked as a whole: each error names the entry and the form allowed.
TEST(DecodeSettings, BadMetadataLabelsFailTheSettingsNamingTheEntry) {
  // Returns the inside of a flow mapping; the rows add the braces, which lets one row hold two
  // entries. Single quotes keep an empty value an empty string, where an unquoted one would be
  // null.
  const auto entry = [](const std::string& label, const std::string& ns, const std::string& path) {
    return "label: '" + label + "', namespace: '" + ns + "', path: '" + path + "'";
  };
  const std::string label_form = "allowed: [a-zA-Z_][a-zA-Z0-9_]*, not host, vm or uuid, no __ prefix, unique";
  const std::string path_form = "allowed: element names separated by /, optionally ending in @attribute";
  // Entries are counted from 0, and a repeated label is reported at the later one, hence [1].
  // Names like vm and uuid match the pattern but are reserved. A namespace left out gives the same
  // error as an empty one. A path may have no empty step, so "a//b", "/a" and "a/" fail, and an
  // attribute needs a name and must come last, so "a@" and "a@b/c" fail.
  const struct {
    std::string entries;
    std::string error;
  } cases[] = {
      {"{" + entry("9team", "urn:a", "a") + "}", "[0]: label \"9team\" is not allowed; " + label_form},
      {"{" + entry("te-am", "urn:a", "a") + "}", "[0]: label \"te-am\" is not allowed; " + label_form},
      {"{" + entry("", "urn:a", "a") + "}", "[0]: label \"\" is not allowed; " + label_form},
      {"{" + entry("vm", "urn:a", "a") + "}", "[0]: label \"vm\" is not allowed; " + label_form},
      {"{" + entry("uuid", "urn:a", "a") + "}", "[0]: label \"uuid\" is not allowed; " + label_form},
      {"{" + entry("__x", "urn:a", "a") + "}", "[0]: label \"__x\" is not allowed; " + label_form},
      {"{" + entry("a", "urn:a", "a") + "}, {" + entry("a", "urn:b", "b") + "}",
       "[1]: label \"a\" is given twice; " + label_form},
      {"{" + entry("a", "", "a") + "}", "[0]: label \"a\" has no namespace; allowed: a namespace URI"},
      {"{label: a, path: a}", "[0]: label \"a\" has no namespace; allowed: a namespace URI"},
      {"{" + entry("a", "urn:a", "") + "}", "[0]: label \"a\" has path \"\"; " + path_form},
      {"{" + entry("a", "urn:a", "a//b") + "}", "[0]: label \"a\" has path \"a//b\"; " + path_form},
      {"{" + entry("a", "urn:a", "/a") + "}", "[0]: label \"a\" has path \"/a\"; " + path_form},
      {"{" + entry("a", "urn:a", "a/") + "}", "[0]: label \"a\" has path \"a/\"; " + path_form},
      {"{" + entry("a", "urn:a", "a@") + "}", "[0]: label \"a\" has path \"a@\"; " + path_form},
      {"{" + entry("a", "urn:a", "a@b/c") + "}", "[0]: label \"a\" has path \"a@b/c\"; " + path_form},
  };
  for (const auto& c : cases) {
    // The info list is valid, so a default LibvirtSettings afterwards shows that one bad label
    // entry discards the rest of the section too.
    const std::string yaml = "libvirt:\n  info: [domain]\n  metadata_labels: [" + c.entries + "]\n";
    config::Settings settings;
    config::LibvirtSettings libvirt;
    MaybeError err = DecodeSettings(yaml, settings, libvirt);
    ASSERT_TRUE(err) << yaml;
    EXPECT_EQ(err->message(), "libvirt.metadata_labels" + c.error) << yaml;
    EXPECT_EQ(libvirt, config::LibvirtSettings{}) << yaml;
  }
}

}  // namespace
}  // namespace corvane::exporter
