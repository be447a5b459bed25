#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "lib/expo/encode.hpp"
#include "lib/expo/registry.hpp"
#include "lib/expo/text.hpp"

// glibc keeps the search path it reads from LOCPATH for the life of the process; in sanitizer builds
// that shows as a leak of the locale test, not of the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace corvane::expo {
namespace {

using testing::ExporterSamples;
using testing::Fixed;
using testing::MustDesc;
using testing::MustSample;

std::string Value(double value) {
  std::string out;
  AppendValue(value, out);
  return out;
}

void ExpectValuesAsWritten() {
  const std::vector<std::pair<double, std::string>> cases = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {250000000, "2.5e+08"},
      {1500000000, "1.5e+09"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {0.1, "0.1"},
      {0.000123, "0.000123"},
      {0.0000123, "1.23e-05"},
      {-2.5, "-2.5"},
      {12.5, "12.5"},
      {100, "100"},
      {-123456.75, "-123456.75"},
      {1.0 / 3, "0.3333333333333333"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Value(value), text) << "value " << text;
    if (std::isfinite(value)) {
      const auto written = Value(value);
      double read = 0;
      std::from_chars(written.data(), written.data() + written.size(), read);
      EXPECT_EQ(read, value) << text;
    }
  }
}

TEST(TextValue, ShortestRoundTripWithExponentRule) { ExpectValuesAsWritten(); }

// A locale with a decimal comma, made from the system's locale sources into a temporary folder, so that
// the test does not depend on which locales happen to be compiled on the machine.
class GermanLocale {
 public:
  GermanLocale() {
    const auto dir = std::filesystem::temp_directory_path() / ("expo-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dir_ = dir;
    const auto command = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ::setenv("LOCPATH", dir.c_str(), 1);
    saved_ = std::setlocale(LC_ALL, nullptr);
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (active_) std::locale::global(std::locale("de_DE.UTF-8"));
  }
  ~GermanLocale() {
    if (active_) {
      std::locale::global(std::locale::classic());
      std::setlocale(LC_ALL, saved_.c_str());
    }
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;

  [[nodiscard]] bool active() const { return active_; }

 private:
  std::filesystem::path dir_;
  std::string saved_ = "C";
  bool active_ = false;
};

TEST(TextValue, IndependentOfTheLocale) {
  const GermanLocale german;
  ASSERT_TRUE(german.active()) << "could not build and select de_DE.UTF-8";
  char printed[16];
  std::snprintf(printed, sizeof printed, "%.1f", 2.5);
  ASSERT_STREQ(printed, "2,5") << "the locale is not in force";
  ExpectValuesAsWritten();

  // The protocol-buffer text forms print doubles too.
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed({MustSample(MustDesc("m", "h"), 2.5)})));
  std::string text;
  Encode(Format::kProtoCompactText, registry.Gather().families, text);
  EXPECT_EQ(text, "name: \"m\" help: \"h\" type: GAUGE metric { gauge { value: 2.5 } }\n");
}

TEST(TextFormat, EscapesHelpAndLabelValuesAndOrdersLabels) {
  const auto desc = MustDesc("odd", "back\\slash \"quoted\"\nsecond line", {"zone", "a"});
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed({
      MustSample(desc, -0.5, {"line\nbreak", "q\"uo\\te"}),
      MustSample(desc, 3, {"", "b"}, Kind::kGauge),
  })));
  std::string out;
  EncodeText(registry.Gather().families, out);
  EXPECT_EQ(out, R"(# HELP odd back\\slash "quoted"\nsecond line
# TYPE odd gauge
odd{a="b",zone=""} 3
odd{a="q\"uo\\te",zone="line\nbreak"} -0.5
)");
}

// Plain runs are skipped eight bytes at a time: a byte to escape must be found at every position of a word,
// alone or beside another.
TEST(TextFormat, EscapesAtEveryPositionOfALongValue) {
  const auto desc = MustDesc("m", "h", {"l"});
  for (std::size_t at = 0; at < 20; ++at) {
    for (const auto& [raw, escaped] : std::vector<std::pair<std::string, std::string>>{
             {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\n\"", "\\n\\\""}}) {
      const std::string plain(24, 'v');
      Registry registry;
      ASSERT_FALSE(registry.Register(Fixed({MustSample(desc, 1, {plain.substr(0, at) + raw + plain.substr(at)})})));
      std::string out;
      EncodeText(registry.Gather().families, out);
      EXPECT_EQ(out,
                "# HELP m h\n# TYPE m gauge\nm{l=\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"} 1\n")
          << "at " << at;
    }
  }
}

TEST(TextFormat, WritesEachKindsWord) {
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed({
      MustSample(MustDesc("c_total", "c"), 7, {}, Kind::kCounter),
      MustSample(MustDesc("u", ""), 8, {}, Kind::kUntyped),
  })));
  std::string out;
  EncodeText(registry.Gather().families, out);
  EXPECT_EQ(out, "# HELP c_total c\n# TYPE c_total counter\nc_total 7\n# HELP u \n# TYPE u untyped\nu 8\n");
}

// Runs promtool's linter on an exposition; returns its exit status and everything it printed.
std::pair<int, std::string> PromtoolCheck(const std::string& exposition) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto input = dir / ("expo-promtool-in-" + std::to_string(::getpid()));
  const auto output = dir / ("expo-promtool-out-" + std::to_string(::getpid()));
  std::ofstream(input, std::ios::binary) << exposition;
  const auto command = "promtool check metrics <" + input.string() + " >" + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

TEST(TextFormat, PromtoolParsesTheExportersFamilies) {
  auto samples = ExporterSamples();
  samples.push_back(
      MustSample(MustDesc("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"}), 0.125,
                 {"node0", "with \"quotes\" and \\ and\nbreak"}));
  Registry registry;
  ASSERT_FALSE(registry.Register(Fixed(samples)));
  const auto gathered = registry.Gather();
  ASSERT_EQ(gathered.families.size(), 2U);
  std::string text;
  EncodeText(gathered.families, text);

  // The one problem promtool sees is a lint about the CPU family's name, which the exporter keeps on
  // purpose (a gauge whose name ends in _total); a parse error would exit 1 and say so.
  const auto [status, printed] = PromtoolCheck(text);
  EXPECT_EQ(status, 3) << printed;
  EXPECT_EQ(printed, "libvirtd_cpu_usage_seconds_total non-counter metrics should not have \"_total\" suffix\n");

  std::string status_only;
  EncodeText(std::span(gathered.families).first(1), status_only);
  const auto [clean_status, clean_printed] = PromtoolCheck(status_only);
  EXPECT_EQ(clean_status, 0) << clean_printed;
}

}  // namespace
}  // namespace corvane::expo
