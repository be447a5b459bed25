#pragma once
// Helpers shared by the flag parser's tests.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/flags/flags.hpp"
#include "support/process.hpp"

namespace corvane::flags::testing {

// The lines of `text`, each without its newline; a last line without one is left out.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a parse for the program "corvane" gives when it ends with `message`.
inline ParseOutcome Failed(const std::string& message) {
  return ParseOutcome{.exit = true, .status = 1, .err = "corvane: error: " + message + ", try --help\n"};
}

struct Finished {
  int status = -1;  // as a shell shows it; -1 when the program did not end in time
  std::string out;
  std::string err;
};

// Runs `program` (a path) with `args`, `env` added to the environment, and waits for it to end.
inline Finished RunProgram(const std::string& program, std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
  corvane::testing::Process process(program, {.args = std::move(args), .env = std::move(env), .working_dir = {}});
  const auto status = process.Wait(std::chrono::seconds(30));
  return Finished{status.value_or(-1), process.Stdout(), process.Stderr()};
}

}  // namespace corvane::flags::testing
