/*
 * Runs two external tools through the shell, one to fill the object's temporary directory with
 * certificates and one to hash a password, and turns a non-zero exit status into an exception.
 */
#include "support/certificates.hpp"

#include <stdexcept>

#include "support/shell.hpp"

namespace corvane::testing {

Certificates::Certificates() {
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/make-certificates";
  if (RunCommand(script + " " + dir_.path().string()).status != 0) throw std::runtime_error("make-certificates failed");
}

std::string BcryptHash(const std::string& user, const std::string& password, int cost) {
  const CommandOutput made =
      RunCommand("htpasswd -nbBC " + std::to_string(cost) + " '" + user + "' '" + password + "'");
  if (made.status != 0) throw std::runtime_error("htpasswd failed");
  const std::string& out = made.out;
  // "user:hash\n\n"
  auto colon = out.find(':');
  auto end = out.find('\n');
  // For "bob:HASH\n\n", colon is 3 and end is 8, so substr(4, 4) gives "HASH".
  return out.substr(colon + 1, end - colon - 1);
}

}  // namespace corvane::testing
