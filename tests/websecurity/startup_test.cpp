// A web configuration that does not load stops the start-up: exit status 1, and the problem with the
// file's name on standard error and in the log. Nothing falls back to plain HTTP or to no authentication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Starts corvane with one broken web configuration after another and expects the process to end by
// itself with the exact message for that problem. The cases go from a missing file through YAML
// syntax and unknown fields to values that parse but cannot be used. Each case gets a fresh
// process, and its output is examined only after the exit. The second test covers a fault in the
// main configuration, where the key that names the web configuration has the wrong type.
TEST(WebConfigStartUp, EachProblemStopsTheStartWithItsMessage) {
  Certificates certs;
  // A valid section to which cases append one bad key, indented by two blanks, so that key is the
  // only fault.
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.Path("server.pem") +
                          "\n  key_file: " + certs.Path("server-key.pem") + "\n";
  const struct {
    std::string web_yml;  // empty: no such file
    std::string want;     // after "web configuration file web.yml: "
  } cases[] = {
      {"", "open web.yml: No such file or directory"},
      {"tls_server_config: [\n", "yaml: line 2: end of sequence flow not found"},
      {"basic_auth_user: {}\n",
       "yaml: unmarshal errors:\n  line 1: field basic_auth_user not found in type web.Config"},
      {"tls_server_config:\n  cert_file: " + certs.Path("server.pem") + "\n  key_file: " + certs.Path("wrong-key.pem") +
           "\n",
       "tls_server_config: key_file " + certs.Path("wrong-key.pem") + " does not match the certificate of cert_file " +
           certs.Path("server.pem")},
      {"tls_server_config:\n  cert_file: " + certs.Path("server-key.pem") +
           "\n  key_file: " + certs.Path("server-key.pem") + "\n",
       "tls_server_config: cert_file " + certs.Path("server-key.pem") + ": no usable certificate: no start line"},
      {tls + "  client_allowed_sans: [scraper.example]\n",
       "tls_server_config: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert"},
      {tls + "  max_version: TLS14\n",
       "tls_server_config: max_version: unknown TLS version \"TLS14\" (TLS10, TLS11, TLS12 or TLS13)"},
      {tls + "  cipher_suites: [TLS_FAST]\n", "tls_server_config: cipher_suites: unknown cipher suite \"TLS_FAST\""},
      {tls + "  curve_preferences: [P-256]\n",
       "tls_server_config: curve_preferences: unknown curve \"P-256\" (CurveP256, CurveP384, CurveP521 or X25519)"},
      {"basic_auth_users:\n  alice: plain-password\n",
       "basic_auth_users: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or $2y$)"},
  };
  for (const auto& c : cases) {
    // The process is meant to exit, so waiting for it to serve would be waiting for something that
    // must not happen.
    CorvaneOptions options{.extra_config = "web_config_file: web.yml\n", .wait_until_serving = false};
    // For the empty case the main configuration still names web.yml, but no file is written, which
    // yields the open error.
    if (!c.web_yml.empty()) options.files["web.yml"] = c.web_yml;
    Corvane corvane(options);
    // A failure here ends the whole test, so later cases are not tried.
    ASSERT_EQ(corvane.process().Wait(20s), 1) << c.want;
    const std::string message = "web configuration file web.yml: " + c.want;
    // The leading line feed requires the message to start a line of its own, and nothing may
    // follow it.
    EXPECT_THAT(corvane.process().Stderr(), EndsWith("\n" + message + "\n"));
    EXPECT_THAT(corvane.Log(), HasSubstr("]:  SetUp error: " + message + "\n"));
    EXPECT_THAT(corvane.process().Stdout(), Not(HasSubstr("Listening and serving"))) << c.want;
  }
}

TEST(WebConfigStartUp, AWebConfigFileKeyOfTheWrongTypeStopsTheStart) {
  Corvane corvane({.extra_config = "web_config_file: {path: web.yml}\n", .wait_until_serving = false});
  ASSERT_EQ(corvane.process().Wait(20s), 1);
  // The line number counts within the main configuration, where the one line given above comes
  // sixth; lines added before it would change this text.
  EXPECT_THAT(corvane.process().Stderr(),
              EndsWith(": web_config_file: yaml: unmarshal errors:\n  line 6: cannot unmarshal !!map into string\n"));
}

}  // namespace
}  // namespace corvane::testing
