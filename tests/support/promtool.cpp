/*
 * Hands the exposition to promtool as a file on standard input, then sorts exit status and output
 * into an empty string or a message.
 */
#include "support/promtool.hpp"

#include <sstream>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

std::string PromtoolFault(const std::string& exposition) {
  constexpr const char* kGaugeNamedTotal =
      R"(libvirtd_cpu_usage_seconds_total non-counter metrics should not have "_total" suffix)";
  // Lives until the function returns, so the file is still there when the command reads it.
  const TempDir dir;
  const auto path = dir.Write("metrics.txt", exposition);
  const CommandOutput check = RunCommand("promtool check metrics < " + path.string() + " 2>&1");
  // Status 3: the linter found something; 1: the exposition does not parse.
  if (check.status != 0 && check.status != 3) {
    return "promtool status " + std::to_string(check.status) + ": " + check.out;
  }
  std::istringstream findings(check.out);
  for (std::string line; std::getline(findings, line);) {
    // Both streams are in `check.out`, so a single line other than this finding returns the whole
    // output.
    if (line != kGaugeNamedTotal) return "promtool: " + check.out;
  }
  return "";
}

}  // namespace corvane::testing
