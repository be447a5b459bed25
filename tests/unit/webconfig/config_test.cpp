/*
 * Feeds YAML text to DecodeWebConfig and checks either the decoded settings or the exact error
 * message. The tests create none of the certificate files that the YAML names, so decoding has to
 * work from the text alone. Problems are expected in two forms: YAML errors that give a line
 * number, for unknown keys and wrong types, and errors that start with the section's key, for
 * values that do not fit.
 */
#include "webconfig/file/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::webconfig {
namespace {

// A well-formed bcrypt hash of 60 characters. Here only its form matters, as no password is
// checked against it; the last test derives its good and bad variants by position in this string.
constexpr const char* kHash = "$2y$10$9YiFxaV5f1g2mmyxgqGZz.Y1Hrh1m4Vfo/Xy0v8p8oYdMAKUR8wXK";

TEST(WebConfigDecode, TakesEveryKeyOfTheFormat) {
  // The whole document passes through fmt, so the only braces in it are the placeholder for the
  // hash. YAML flow mappings would need doubled braces here.
  auto config = DecodeWebConfig(fmt::format(R"(
tls_server_config:
  cert_file: server.pem
  key_file: server-key.pem
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
  client_allowed_sans: [scraper.example, 127.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
http_server_config:
  http2: false
  headers:
    x-frame-options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: {}
)",
                                            kHash));
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_TRUE(config->tls_present);
  const TlsServerConfig& tls = config->tls_server_config;
  EXPECT_EQ(tls.cert_file, "server.pem");
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"scraper.example", "127.0.0.1"}));
  EXPECT_EQ(tls.min_version, "TLS13");
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  EXPECT_FALSE(config->http_server_config.http2);
  // The first header was written in lower case and comes back in its canonical spelling, so code
  // that looks headers up can rely on one form.
  EXPECT_EQ(config->http_server_config.headers,
            (std::map<std::string, std::string>{{"X-Frame-Options", "deny"},
                                                {"Strict-Transport-Security", "max-age=31536000"}}));
  EXPECT_EQ(config->basic_auth_users, (std::map<std::string, std::string>{{"alice", kHash}}));
}

TEST(WebConfigDecode, WithoutTlsServerConfigTheListenerStaysPlain) {
  // The section is absent, not empty, and that is what leaves tls_present false. The error table
  // below has the opposite case: a bare "tls_server_config:" counts as asking for TLS and fails
  // for want of a certificate.
  auto config = DecodeWebConfig(fmt::format("basic_auth_users:\n  alice: {}\n", kHash));
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->tls_present);
  EXPECT_TRUE(DecodeWebConfig("").ok());
}

TEST(WebConfigDecode, ProblemsAreErrorsThatNameTheKey) {
  const std::string tls = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  // Several cases are about settings that are fine alone but contradict each other. A client CA
  // without client_auth_type is an error because the default mode asks for no certificate. A list
  // of allowed names is refused for VerifyClientCertIfGiven even with a CA, and min_version TLS13
  // with max_version TLS12 leaves no version to use. The two frame headers differ only in case, so
  // they count as one header given twice.
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"tls_server_confg: {}\n",
       "yaml: unmarshal errors:\n  line 1: field tls_server_confg not found in type web.Config"},
      {tls + "  clent_ca_file: x\n",
       "yaml: unmarshal errors:\n  line 4: field clent_ca_file not found in type web.TLSConfig"},
      {"http_server_config: {http3: true}\n",
       "yaml: unmarshal errors:\n  line 1: field http3 not found in type web.HTTPConfig"},
      {"tls_server_config:\n", "tls_server_config: cert_file or cert is required"},
      {"tls_server_config: {cert_file: c.pem}\n", "tls_server_config: key_file or key is required"},
      {tls + "  cert: x\n", "tls_server_config: cert_file and cert are both given; use one of them"},
      {tls + "  client_auth_type: Always\n",
       "tls_server_config: client_auth_type: unknown mode \"Always\" (NoClientCert, RequestClientCert, "
       "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "tls_server_config: client_auth_type VerifyClientCertIfGiven needs client_ca_file or client_ca"},
      {tls + "  client_ca_file: ca.pem\n",
       "tls_server_config: a client CA is given but client_auth_type asks for no client certificate"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n  client_allowed_sans: [a]\n",
       "tls_server_config: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
       "tls_server_config: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert"},
      {tls + "  min_version: TLS14\n",
       "tls_server_config: min_version: unknown TLS version \"TLS14\" (TLS10, TLS11, TLS12 or TLS13)"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "tls_server_config: min_version is above max_version"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_NULL_SHA]\n",
       "tls_server_config: cipher_suites: unknown cipher suite \"TLS_RSA_WITH_NULL_SHA\""},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config: cipher_suites: \"TLS_AES_128_GCM_SHA256\" is a TLS 1.3 suite; cipher_suites applies "
       "to TLS 1.2 and below only"},
      {tls + "  curve_preferences: [P256]\n",
       "tls_server_config: curve_preferences: unknown curve \"P256\" (CurveP256, CurveP384, CurveP521 or X25519)"},
      {"http_server_config: {headers: {Server: x}}\n",
       "http_server_config: headers: \"Server\" cannot be set (Content-Security-Policy, Strict-Transport-Security, "
       "X-Content-Type-Options, X-Frame-Options or X-XSS-Protection)"},
      {"http_server_config: {headers: {X-Frame-Options: allow}}\n",
       "http_server_config: headers: X-Frame-Options can only be deny or sameorigin"},
      {"http_server_config: {headers: {X-Content-Type-Options: sniff}}\n",
       "http_server_config: headers: X-Content-Type-Options can only be nosniff"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: b\"\n",
       "http_server_config: headers: Content-Security-Policy needs a value on one line"},
      {"http_server_config:\n  headers: {x-frame-options: deny, X-Frame-Options: deny}\n",
       "http_server_config: headers: X-Frame-Options is given twice"},
      {"basic_auth_users:\n  alice: secret-password\n",
       "basic_auth_users: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  alice: $1$abc$0123456789abcdefghijkl\n",
       "basic_auth_users: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {fmt::format("basic_auth_users:\n  \"a:b\": {}\n", kHash),
       "basic_auth_users: user name \"a:b\" cannot be used: it must be non-empty, without colons or control "
       "characters"},
      {"basic_auth_users: [alice]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]string"},
  };
  for (const auto& c : cases) {
    auto config = DecodeWebConfig(c.yaml);
    ASSERT_FALSE(config.ok()) << c.yaml;
    // Compares the whole message, so the lists of accepted values in it are covered too: a newly
    // supported mode, version or curve that is added to a message needs its case here changed.
    EXPECT_EQ(config.error().message(), c.want) << c.yaml;
    // Somebody may type a plain password where the hash belongs. The message must then name the
    // user without quoting the value, or the password would end up wherever the error is printed.
    EXPECT_EQ(config.error().message().find("secret-password"), std::string::npos);
  }
}

TEST(WebConfigDecode, BcryptHashFormsAreTheThreeVariants) {
  std::string hash = kHash;
  for (char variant : {'a', 'b', 'y'}) {
    hash[2] = variant;
    // The doubled braces are fmt escapes that leave a YAML flow mapping, and the single quotes
    // keep the hash a plain string in it.
    EXPECT_TRUE(DecodeWebConfig(fmt::format("basic_auth_users: {{alice: '{}'}}\n", hash)).ok()) << hash;
  }
  // Each bad value breaks one rule: 59 characters instead of 60, a variant letter outside a, b and
  // y, a cost of 03 when bcrypt starts at 4, and a final character that is not in bcrypt's base64
  // alphabet. The last one still has the right length, 7 + 52 + 1, so a length check alone would
  // accept it.
  for (const std::string& bad :
       std::vector<std::string>{std::string(kHash).substr(0, 59), "$2x" + std::string(kHash).substr(3),
                                "$2y$03" + std::string(kHash).substr(6), "$2y$10$" + std::string(52, '.') + "!"}) {
    EXPECT_FALSE(DecodeWebConfig(fmt::format("basic_auth_users: {{alice: '{}'}}\n", bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane::webconfig
