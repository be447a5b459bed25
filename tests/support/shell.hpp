#pragma once
// Running a command line through the shell from a test: the real tools (virsh, openssl, curl, promtool)
// that the tests compare corvane with.

#include <string>

namespace corvane::testing {

struct CommandOutput {
  int status = -1;  // the exit status, -1 when the command did not exit normally
  std::string out;
};

// Runs `command` through the shell and keeps its standard output.
CommandOutput RunCommand(const std::string& command);

// Runs `command` and returns its output; a failing command is a broken test environment.
std::string Output(const std::string& command);

}  // namespace corvane::testing
