/*
 * Runs commands through popen, collecting output until end of file before asking for the exit
 * status.
 */
#include "support/shell.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace corvane::testing {

CommandOutput RunCommand(const std::string& command) {
  CommandOutput result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) result.out.append(buffer, n);
  // Releases the pointer first, so that its deleter does not close the pipe a second time.
  const int raw = ::pclose(pipe.release());
  // After a signal the status stays -1; `exit 3` gives 3.
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

std::string Output(const std::string& command) {
  CommandOutput result = RunCommand(command);
  if (result.status != 0) throw std::runtime_error("failed (" + std::to_string(result.status) + "): " + command);
  return result.out;
}

}  // namespace corvane::testing
