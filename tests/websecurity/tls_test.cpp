// TLS as clients see it, with curl and openssl s_client against the real binary: the server's
// certificate, client certificate modes and names, versions, plain HTTP on the TLS port, headers and
// basic authentication over TLS, handshake failures (which leave other connections alone), an intermediate
// CA as the clients' CA, and a certificate rotated while corvane runs, also as the self metrics show them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "support/certificates.hpp"
#include "support/corvane.hpp"
#include "support/count.hpp"
#include "support/exposition.hpp"
#include "support/shell.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs a corvane process with a TLS web configuration for each test and drives it mostly through
// curl and openssl commands, whose exit status and output are then checked. One set of
// certificates is created before the first test and shared by all of them, so tests that swap
// files work on copies in a directory of their own. Most tests build the configuration text, start
// a server with it and send requests through the curl wrapper, which reduces an answer to exit
// status, HTTP status and text. An HTTP status of 0 is how a refused handshake shows up.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() { delete certs_; }
  // Valid only between the suite's set-up and tear-down, as the pointer is null before.
  static const Certificates& certs() { return *certs_; }

  // tls_server_config with the server's certificate, then `more` (two-blank indented keys of it, or
  // further top-level keys).
  static std::string WebConfig(const std::string& more = "") {
    return "tls_server_config:\n  cert_file: " + certs().Path("server.pem") +
           "\n  key_file: " + certs().Path("server-key.pem") + "\n" + more;
  }
  static std::unique_ptr<Corvane> Start(const std::string& web_config) {
    return std::make_unique<Corvane>(
        CorvaneOptions{.extra_config = "web_config_file: web.yml\n", .files = {{"web.yml", web_config}}});
  }

  // Tests of refused clients check `status` and not `exit`: under TLS 1.3 a client can finish its
  // side of the handshake before the server rejects its certificate, so the same refusal may
  // surface as a handshake or as a receive error.
  struct Curl {
    int exit = 0;     // curl's exit status: 0, or its error (35 handshake, 56 receive, 60 certificate)
    int status = 0;   // HTTP status; 0 without an answer
    std::string out;  // headers and body
  };
  // curl https://127.0.0.1:PORT/PATH with `options` (words of curl's command line).
  static Curl Get(const Corvane& corvane, const std::string& options, const std::string& path = "/metrics") {
    Curl result;
    // The options reach the shell unquoted and may include further URLs, which curl fetches before
    // the one added here. Error messages are merged into the output, so a failed check can print
    // them.
    auto curl = RunCommand("curl -sS -i --max-time 10 " + options +
                           " https://127.0.0.1:" + std::to_string(corvane.port()) + path + " 2>&1");
    result.exit = curl.status;
    result.out = std::move(curl.out);
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 401 Unauthorized" yields 401. Output that
    // starts with a curl error leaves the status at 0; with several URLs the first answer counts.
    if (result.out.starts_with("HTTP/1.1 ")) result.status = std::stoi(result.out.substr(9, 3));
    return result;
  }
  static std::string Ca() { return "--cacert " + certs().Path("ca.pem"); }
  // The name "client" selects client.pem and client-key.pem. The CA is included so that the
  // server's certificate verifies and only the client's is in question.
  static std::string ClientCert(const std::string& name) {
    return Ca() + " --cert " + certs().Path(name + ".pem") + " --key " + certs().Path(name + "-key.pem");
  }

 private:
  static inline Certificates* certs_ = nullptr;
};

TEST_F(Tls, AnswersWithTheCaAndRefusesPlainHttp) {
  auto corvane = Start(WebConfig());
  auto with_ca = Get(*corvane, Ca());
  EXPECT_EQ(with_ca.status, 200) << with_ca.out;
  EXPECT_THAT(with_ca.out, HasSubstr("exporter_status 1"));
  EXPECT_EQ(Get(*corvane, "").exit, 60);  // the server's certificate cannot be verified without the CA

  // This client speaks plain HTTP to the TLS port; the server still answers in plain HTTP, so the
  // sender can read the reason.
  auto plain = corvane->Get("/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(corvane->process().WaitForStdout("Listening and serving corvane on [https://127.0.0.1:", 1s));
  // Waited for, because the log line may be written after the answer has arrived.
  EXPECT_TRUE(corvane->WaitForLog("TLS handshake error from 127.0.0.1:", 5s));
  EXPECT_THAT(corvane->Log(), HasSubstr("[DEBUG]")) << corvane->Log();
  EXPECT_THAT(corvane->Log(), Not(HasSubstr("[ERROR]")));
}

TEST_F(Tls, ClientCertificateModesAndAllowedNames) {
  // The modes that only request or require a certificate accept the stranger's too.
  // VerifyClientCertIfGiven allows none but refuses a bad one, RequireAndVerifyClientCert refuses
  // both, and the allowed names then narrow down the certificates that verify.
  const struct {
    std::string settings;
    std::string client;  // empty: no client certificate
    bool accepted;
  } cases[] = {
      {"", "", true},
      {"  client_auth_type: RequestClientCert\n", "", true},
      {"  client_auth_type: RequestClientCert\n", "stranger", true},
      {"  client_auth_type: RequireAnyClientCert\n", "", false},
      {"  client_auth_type: RequireAnyClientCert\n", "stranger", true},
      {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: CA\n", "", true},
      {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: CA\n", "client", true},
      {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: CA\n", "stranger", false},
      {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: CA\n", "", false},
      {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: CA\n", "client", true},
      {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: CA\n", "expired", false},
      {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: CA\n", "stranger", false},
      {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: CA\n  client_allowed_sans: "
       "[scraper.example]\n",
       "client", true},
      {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: CA\n  client_allowed_sans: "
       "[scraper.example]\n",
       "other-client", false},
  };
  for (const auto& c : cases) {
    std::string settings = c.settings;
    // Puts the real path in place of the CA marker. The search includes the line feed but only two
    // characters are replaced, so "client_ca_file: CA" keeps its line end.
    if (auto at = settings.find("CA\n"); at != std::string::npos) settings.replace(at, 2, certs().Path("ca.pem"));
    auto corvane = Start(WebConfig(settings));
    auto answer = Get(*corvane, c.client.empty() ? Ca() : ClientCert(c.client));
    // A refused client gets no HTTP answer at all, not an error status.
    EXPECT_EQ(answer.status, c.accepted ? 200 : 0)
        << c.settings << "client " << (c.client.empty() ? "without certificate" : c.client) << ": " << answer.out;
    // Each case has its own server, so the line cannot stem from an earlier case.
    if (!c.accepted) {
      EXPECT_TRUE(corvane->WaitForLog("TLS handshake error from", 5s)) << c.settings << c.client;
    }
  }
}

TEST_F(Tls, AnIntermediateCaAcceptsTheClientsItSignedAndNoOthersOfItsRoot) {
  // Trust is anchored at the intermediate, so a chain that leads only to the shared root must not
  // be enough.
  auto corvane = Start(WebConfig(
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + certs().Path("intermediate.pem") + "\n"));
  auto signed_by_it = Get(*corvane, ClientCert("chained-client"));
  EXPECT_EQ(signed_by_it.status, 200) << signed_by_it.out;
  // cousin.pem carries its chain up to the root that both intermediates share.
  for (const std::string client : {"cousin", "client"}) {
    // The certificate "client" is accepted in the mode test above, where ca.pem is the client CA;
    // here it must fail.
    auto other = Get(*corvane, ClientCert(client));
    EXPECT_EQ(other.status, 0) << client << ": " << other.out;
  }
  EXPECT_TRUE(corvane->WaitForLog("TLS handshake error from", 5s));
  EXPECT_THAT(corvane->Log(), Not(HasSubstr("[ERROR]")));
}

TEST_F(Tls, FailingHandshakesLeaveAKeptAliveScrapeAlone) {
  // This mode lets one server serve the verified client, answer plain requests with 400 and refuse
  // the stranger.
  auto corvane = Start(
      WebConfig("  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + certs().Path("ca.pem") + "\n"));
  // Forty scrapes, 100 ms apart, over one connection: each line is status, new connections, seconds.
  const std::string url = " -o /dev/null https://127.0.0.1:" + std::to_string(corvane->port()) + "/metrics";
  // One curl command fetches all the URLs so that it can reuse its connection. The doubled
  // backslash leaves \n for curl itself to expand after each transfer.
  std::string scrapes =
      "curl -sS --rate 10/s -w '%{http_code} %{num_connects} %{time_total}\\n' " + ClientCert("client");
  for (int i = 0; i < 40; ++i) scrapes += url;
  // Runs on another thread for about four seconds while the loop below causes failures.
  auto kept_alive = std::async(std::launch::async, [&] { return RunCommand(scrapes + " 2>&1"); });

  // A wait of zero only polls, so rounds of three failures (garbage, plain HTTP, an unknown
  // certificate) follow one another until curl is done.
  while (kept_alive.wait_for(0s) == std::future_status::timeout) {
    HttpConnection garbage(corvane->port(), 5s);
    // The length 10 is needed because the literal contains a zero byte, at which a string built
    // without a length would end: five escaped bytes plus "hello".
    garbage.SendRaw(std::string("\x16\x03\x01\x00\x05hello", 10) + std::string(3000, '\xff'));
    // The server must hang up by itself, as the client never closes first.
    EXPECT_TRUE(garbage.WaitClosed(5s));
    auto plain = corvane->Get("/metrics");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_EQ(Get(*corvane, ClientCert("stranger")).status, 0);
  }

  const CommandOutput run = kept_alive.get();
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  int status = 0, answered = 0, connects = 0;
  double seconds = 0;
  // Reading stops at the first text that is not three numbers, such as a curl error; the count
  // after the loop then falls short of 40.
  while (lines >> status >> connects >> seconds) {
    EXPECT_EQ(status, 200) << run.out;
    // The expected sequence is 1, 0, 0 and so on: a later 1 would mean that the connection was
    // lost and replaced.
    EXPECT_EQ(connects, answered == 0 ? 1 : 0) << "scrape " << answered << " opened a new connection: " << run.out;
    EXPECT_LT(seconds, 1.0) << run.out;
    ++answered;
  }
  EXPECT_EQ(answered, 40) << run.out;
  EXPECT_THAT(corvane->Log(), Not(HasSubstr("[ERROR]")));
}

TEST_F(Tls, MinimumVersionRefusesOlderClients) {
  auto corvane = Start(WebConfig("  min_version: TLS13\n"));
  EXPECT_EQ(Get(*corvane, Ca() + " --tls-max 1.2").status, 0);
  EXPECT_EQ(Get(*corvane, Ca() + " --tlsv1.3").status, 200);
  // The shell accepts arguments after redirections, so the version flag appended below still
  // reaches openssl. The empty input makes s_client quit once connected, and its exit status tells
  // whether the handshake succeeded.
  const std::string s_client = "openssl s_client -connect 127.0.0.1:" + std::to_string(corvane->port()) + " -CAfile " +
                               certs().Path("ca.pem") + " </dev/null >/dev/null 2>&1";
  EXPECT_NE(RunCommand(s_client + " -tls1_2").status, 0);
  EXPECT_EQ(RunCommand(s_client + " -tls1_3").status, 0);
}

TEST_F(Tls, BasicAuthenticationAndHeadersOverTls) {
  auto corvane =
      Start(WebConfig("http_server_config:\n  headers: {Strict-Transport-Security: max-age=600}\n"
                      "basic_auth_users:\n  alice: '" +
                      BcryptHash("alice", "pw") + "'\n"));
  // No credentials, a wrong password and an unknown user must get the same refusal, which carries
  // the configured header too.
  for (const std::string credentials : {"", "-u alice:wrong", "-u bob:pw"}) {
    auto refused = Get(*corvane, Ca() + " " + credentials);
    EXPECT_EQ(refused.status, 401) << credentials;
    EXPECT_THAT(refused.out, HasSubstr("WWW-Authenticate: Basic\r\n"));
    EXPECT_THAT(refused.out, HasSubstr("Strict-Transport-Security: max-age=600\r\n"));
  }
  auto right = Get(*corvane, Ca() + " -u alice:pw");
  EXPECT_EQ(right.status, 200);
  EXPECT_THAT(right.out, HasSubstr("Strict-Transport-Security: max-age=600\r\n"));
  // Kept alive: several scrapes over one TLS connection.
  auto three = Get(*corvane, Ca() + " -u alice:pw https://127.0.0.1:" + std::to_string(corvane->port()) +
                                 "/ https://127.0.0.1:" + std::to_string(corvane->port()) + "/favicon.ico");
  EXPECT_EQ(three.exit, 0) << three.out;
  // Two URLs are in the options and Get adds /metrics as the third, each printing its own status
  // line.
  EXPECT_EQ(Count(three.out, "HTTP/1.1 200 OK\r\n"), 3U) << three.out;
}

TEST_F(Tls, ARotatedCertificateServesNewConnectionsWithoutARestart) {
  // Copies, because the files in certs() are shared with the other tests and must stay as they
  // are.
  TempDir dir;
  dir.Write("cert.pem", certs().Read("server.pem"));
  dir.Write("key.pem", certs().Read("server-key.pem"));
  auto corvane =
      Start("tls_server_config:\n  cert_file: " + dir.Path("cert.pem") + "\n  key_file: " + dir.Path("key.pem") + "\n");
  // Opens a new connection each time it runs and prints the subject of the certificate served on
  // it. The comparison includes the spacing that openssl uses.
  const std::string subject = "openssl s_client -connect 127.0.0.1:" + std::to_string(corvane->port()) +
                              " </dev/null 2>/dev/null | openssl x509 -noout -subject";
  EXPECT_EQ(RunCommand(subject).out, "subject=CN = server\n");

  // A key that does not match the certificate: logged once, the old pair stays in force.
  dir.Write("key.pem", certs().Read("wrong-key.pem"));
  ASSERT_TRUE(corvane->WaitForLog("Failed to reload the web configuration: ", 10s));
  // Passes only if the server still presents a certificate that the CA verifies.
  EXPECT_EQ(Get(*corvane, Ca()).status, 200);

  dir.Write("next-cert.pem", certs().Read("server2.pem"));
  // Renaming within a directory is atomic, so a reload never reads a half-written file. Until the
  // key follows, the new certificate stands beside a key that does not match, and the old pair has
  // to stay in use.
  std::filesystem::rename(dir.Path("next-cert.pem"), dir.Path("cert.pem"));
  dir.Write("next-key.pem", certs().Read("server2-key.pem"));
  std::filesystem::rename(dir.Path("next-key.pem"), dir.Path("key.pem"));
  ASSERT_TRUE(corvane->WaitForLog("Web configuration reloaded from web.yml", 10s));
  EXPECT_EQ(RunCommand(subject).out, "subject=CN = server2\n");
  EXPECT_EQ(Get(*corvane, Ca()).status, 200);
}

// The certificate's notAfter, in seconds since the epoch, as the openssl command reads it.
double NotAfter(const std::string& file) {
  // openssl prints "notAfter=" and a date; cut keeps what follows the equals sign, and date turns
  // it into seconds. The -d option is that of GNU date.
  return std::stod(RunCommand("date -d \"$(openssl x509 -enddate -noout -in " + file + " | cut -d= -f2)\" +%s").out);
}

TEST_F(Tls, SelfMetricsShowCertificateExpiryHandshakeFailuresAndFollowARotation) {
  TempDir dir;
  dir.Write("cert.pem", certs().Read("server.pem"));
  dir.Write("key.pem", certs().Read("server-key.pem"));
  Corvane corvane({.extra_config = "self_metrics: true\nweb_config_file: web.yml\n",
                   .files = {{"web.yml", "tls_server_config:\n  cert_file: " + dir.Path("cert.pem") + "\n  key_file: " +
                                             dir.Path("key.pem") + "\n  client_ca_file: " + certs().Path("ca.pem") +
                                             "\n  client_auth_type: VerifyClientCertIfGiven\n"}}});
  // Each call is a new curl process and so a new handshake. The output starts with the headers, so
  // the samples begin four characters after the start of the first blank line's "\r\n\r\n".
  auto scrape = [&](const std::string& options) {
    const Curl answer = Get(corvane, options);
    EXPECT_EQ(answer.status, 200) << answer.out;
    return ParseSamples(answer.out.substr(answer.out.find("\r\n\r\n") + 4));
  };
  // The start of a sample's key; the file's path and a closing "} complete it. The client CA has a
  // sample of its own beside the server's certificate.
  const std::string expiry = "corvane_tls_certificate_not_after_timestamp_seconds{file=\"";
  auto first = scrape(Ca());
  EXPECT_EQ(first[expiry + dir.Path("cert.pem") + "\"}"], NotAfter(dir.Path("cert.pem")));
  EXPECT_EQ(first[expiry + certs().Path("ca.pem") + "\"}"], NotAfter(certs().Path("ca.pem")));
  EXPECT_EQ(first["corvane_tls_handshake_failures_total"], 0);

  const auto plain = Fetch(corvane.port(), "GET", "/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  auto after_plain = scrape(Ca());
  // Exactly 1: the plain request counts as a failed handshake, while the scrapes complete theirs
  // and add nothing.
  EXPECT_EQ(after_plain["corvane_tls_handshake_failures_total"], 1);
  // Counted under "other" although it asked for /metrics.
  EXPECT_EQ(after_plain["corvane_http_requests_total{code=\"400\",route=\"other\"}"], 1);

  // A certificate of its own, valid for three days, replaces the first one.
  ASSERT_EQ(RunCommand("cd " + dir.path().string() +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout next-key.pem"
                       " -out next-cert.pem -subj /CN=rotated -days 3 -addext subjectAltName=IP:127.0.0.1 2>&1")
                .status,
            0);
  // Read before the rename, after which the file no longer has this name.
  const double rotated = NotAfter(dir.Path("next-cert.pem"));
  // With equal expiry times, the comparison after the rotation could not tell the new certificate
  // from the old.
  ASSERT_NE(rotated, NotAfter(dir.Path("cert.pem")));
  std::filesystem::rename(dir.Path("next-cert.pem"), dir.Path("cert.pem"));
  std::filesystem::rename(dir.Path("next-key.pem"), dir.Path("key.pem"));
  // A reload that falls between the two renames sees a pair that does not match, so the test waits
  // for the message of a successful one.
  ASSERT_TRUE(corvane.WaitForLog("Web configuration reloaded from web.yml", 10s));
  // The new certificate is self-signed, so ca.pem cannot verify it and curl has to skip the check.
  auto after_rotation = scrape("-k");
  EXPECT_EQ(after_rotation[expiry + dir.Path("cert.pem") + "\"}"], rotated);
  EXPECT_EQ(after_rotation["corvane_web_config_last_reload_successful"], 1);
}

}  // namespace
}  // namespace corvane::testing
