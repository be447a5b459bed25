/*
 * Connects the parser to the running process: its arguments, terminal, output streams and exit.
 * SetProcessArguments must run before ParseOrExit, which otherwise parses an empty argument list
 * under an empty program name.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/flags/flags.hpp"

namespace corvane::flags {
namespace {

struct ProcessArguments {
  std::string program;
  std::vector<std::string> args;
};

ProcessArguments& StoredArguments() {
  static ProcessArguments stored;
  return stored;
}

// COLUMNS when it holds an integer, else the width of the terminal on standard error, else 80.
int OutputWidth() {
  if (const char* columns = std::getenv("COLUMNS")) {
    const char* end = columns + std::strlen(columns);
    int width = 0;
    auto [stop, error] = std::from_chars(columns, end, width);
    // The whole text must be a number: "80x" or an empty COLUMNS falls through to the terminal. A
    // negative number is returned as it is.
    if (error == std::errc{} && stop == end) return width;
  }
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Built on the first call, so static initialisers in other source files can declare flags in
// whatever order they run.
Parser& CommandLine() {
  static Parser parser;
  return parser;
}

void SetProcessArguments(int argc, const char* const* argv) {
  ProcessArguments stored;
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    const std::string_view path = argv[0];
    // "/usr/bin/app" gives "app". Without a slash, rfind gives npos, and adding 1 wraps to 0,
    // which keeps the whole name.
    stored.program = path.substr(path.rfind('/') + 1);
    stored.args.assign(argv + 1, argv + argc);
  }
  StoredArguments() = std::move(stored);
}

void ParseOrExit() {
  const ProcessArguments& stored = StoredArguments();
  ParseOutcome outcome = CommandLine().Parse(stored.program, stored.args, OutputWidth());
  if (!outcome.exit) return;
  Write(stdout, outcome.out);
  Write(stderr, outcome.err);
  std::exit(outcome.status);
}

}  // namespace corvane::flags
