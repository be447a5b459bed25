// Fuzzes the parse step over argument vectors and argument files.
//
// Input: sections separated by byte 0x01. Section 0 holds the arguments, separated by NUL bytes; its
// first byte, if any, sets the output width. Sections 1 to 4 become the files f1 to f4 in a scratch
// directory that is the working directory, so arguments and files can name "@f1" and so on. Section 5
// is the help text of one more flag and section 6 the program name. Run with -dict=fuzz/flags/flags.dict.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "lib/flags/flags.hpp"
#include "lib/flags/help.hpp"

namespace {

using namespace corvane;

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Widths from -20 to 233, and the extremes that COLUMNS can hold.
int OutputWidth(unsigned char code) {
  if (code == 255) return std::numeric_limits<int>::max();
  if (code == 254) return std::numeric_limits<int>::min();
  return code - 20;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The scratch directory of the argument files, removed when the run ends normally.
struct ScratchDir {
  std::string path = "/tmp/corvane-flags-fuzz-XXXXXX";
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static ScratchDir scratch;
  if (::mkdtemp(scratch.path.data()) == nullptr || ::chdir(scratch.path.c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sections = Split(std::string_view(reinterpret_cast<const char*>(data), size), '\x01');
  sections.resize(7);
  std::string& argument_text = sections[0];
  const int width = OutputWidth(argument_text.empty() ? 100 : static_cast<unsigned char>(argument_text[0]));
  if (!argument_text.empty()) argument_text.erase(0, 1);
  const std::vector<std::string> args = argument_text.empty() ? std::vector<std::string>{} : Split(argument_text, '\0');
  for (int i = 1; i <= 4; ++i) {
    std::ofstream("f" + std::to_string(i), std::ios::binary | std::ios::trunc) << sections[static_cast<std::size_t>(i)];
  }

  flags::Parser parser;
  std::string text;
  bool truth = false;
  Duration interval{};
  std::int64_t number = 0;
  parser.GetFlag("help")->Short('h');
  parser.Flag("scrape_uri", "Scrape URI").Short('s').StringVar(&text);
  parser.Flag("insecure", "Ignore server certificate if using https, Default: false.").BoolVar(&truth);
  parser.Flag("config", "Configuration file").Short('c').Default("/etc/ziv-exporter/corvane.yaml").StringVar(&text);
  parser.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&interval);
  parser.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&number);
  parser.Flag("use_ratelimit", "use rate limit").Short('u').BoolVar(&truth);
  parser.Flag("extra", sections[5]).Short('x').StringVar(&text);

  const std::string& program = sections[6];
  const flags::ParseOutcome outcome = parser.Parse(program, args, width);
  if (!outcome.exit) {
    Check(outcome.status == 0 && outcome.out.empty() && outcome.err.empty());
  } else if (outcome.status == 1) {
    Check(outcome.out.empty());
    Check(outcome.err.starts_with(program + ": error: ") && outcome.err.ends_with(", try --help\n"));
  } else {
    Check(outcome.status == 0);
    Check(outcome.err.empty() ||
          (outcome.out.empty() && outcome.err.starts_with("usage: " + program + " [<flags>]\n")));
  }
  // The manual page is built from the same declarations; it must never fail whatever the help text.
  Check(flags::ManPage(program, parser.flags()).starts_with(".TH "));
  return 0;
}
