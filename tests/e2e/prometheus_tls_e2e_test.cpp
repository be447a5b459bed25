// A real Prometheus server scrapes corvane over TLS, showing a client certificate from the CA that
// corvane trusts and the basic-authentication user that corvane knows; a second job without the
// certificate and one with a wrong password stay down.

#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/corvane.hpp"
#include "support/prometheus_server.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// All three jobs scrape the same port and differ from the accepted one in a single credential, so
// a job that stays down points to that credential alone.
TEST(PrometheusOverTls, ScrapesWithClientCertificateAndBasicAuth) {
  Certificates certs;
  // The server side holds only a bcrypt hash of the password, while Prometheus reads the plain
  // text from a file.
  const std::string web_config =
      "tls_server_config:\n"
      "  cert_file: " +
      certs.Path("server.pem") +
      "\n"
      "  key_file: " +
      certs.Path("server-key.pem") +
      "\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: " +
      certs.Path("ca.pem") +
      "\n"
      "  client_allowed_sans: [scraper.example]\n"
      "basic_auth_users:\n"
      "  prometheus: '" +
      BcryptHash("prometheus", "scrape-password") + "'\n";
  certs.dir().Write("password", "scrape-password");
  certs.dir().Write("wrong-password", "guess");
  Corvane corvane({.extra_config = "web_config_file: web.yml\n", .level = "info", .files = {{"web.yml", web_config}}});
  // Both features must appear in this line before any scrape counts, since the refusals below
  // depend on them.
  ASSERT_TRUE(corvane.WaitForLog("Web configuration loaded from web.yml: TLS, basic authentication", 10s))
      << corvane.process().Stderr();

  // Builds one job's YAML, indented to nest inside a scrape entry. "client" yields client.pem and
  // client-key.pem; an empty name omits the pair but keeps ca_file, so the server's certificate is
  // still verified.
  auto job = [&](const std::string& client_cert, const std::string& password_file) {
    std::string settings = "    scheme: https\n    tls_config:\n      ca_file: " + certs.Path("ca.pem") + "\n";
    if (!client_cert.empty()) {
      settings += "      cert_file: " + certs.Path(client_cert + ".pem") +
                  "\n      key_file: " + certs.Path(client_cert + "-key.pem") + "\n";
    }
    return settings + "    basic_auth:\n      username: prometheus\n      password_file: " + certs.Path(password_file) +
           "\n";
  };
  PrometheusServer prometheus({{"corvane", corvane.port(), job("client", "password")},
                               {"no_certificate", corvane.port(), job("", "password")},
                               {"wrong_password", corvane.port(), job("client", "wrong-password")}},
                              {});

  // The == 1 filter drops the series while scrapes fail, so an empty result means none succeeded
  // in time.
  ASSERT_FALSE(WaitForSeries(prometheus, R"(up{job="corvane"} == 1)", 60s).empty()) << prometheus.Log();
  const auto status = WaitForSeries(prometheus, R"(exporter_status{job="corvane"})", 10s);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].value, 1);

  for (const char* refused : {"no_certificate", "wrong_password"}) {
    // No value filter here: Prometheus records up as 0 after a failed scrape, so one series proves
    // the job was tried.
    const auto up = WaitForSeries(prometheus, std::string("up{job=\"") + refused + "\"}", 20s);
    ASSERT_EQ(up.size(), 1u) << refused;
    EXPECT_EQ(up[0].value, 0) << refused;
    EXPECT_TRUE(prometheus.Query(std::string("exporter_status{job=\"") + refused + "\"}").empty()) << refused;
  }
}

}  // namespace
}  // namespace corvane::testing
