#include "support/certificates.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <stdexcept>

namespace corvane::testing {

int RunShell(const std::string& command, std::string* out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (out) out->append(buffer, n);
  }
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Certificates::Certificates() {
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/make-certificates";
  if (RunShell(script + " " + dir_.path().string()) != 0) throw std::runtime_error("make-certificates failed");
}

std::string BcryptHash(const std::string& user, const std::string& password) {
  std::string out;
  if (RunShell("htpasswd -nbBC 10 '" + user + "' '" + password + "'", &out) != 0) {
    throw std::runtime_error("htpasswd failed");
  }
  // "user:hash\n\n"
  auto colon = out.find(':');
  auto end = out.find('\n');
  return out.substr(colon + 1, end - colon - 1);
}

}  // namespace corvane::testing
