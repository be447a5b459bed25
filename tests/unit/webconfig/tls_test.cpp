/*
 * Builds server TLS contexts from configuration with BuildTlsContext and judges them by real
 * handshakes over loopback TCP. The fixture makes one set of certificates for the whole suite,
 * Build resolves file names against their folder, and Handshake plays both peers and reports the
 * server's verdict. The tests vary either the configuration or the client and compare that
 * verdict, or the exact error text when the build has to fail. The folder is shared, so a file
 * that one test writes there stays for the tests after it and needs a name of its own.
 */
#include "webconfig/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>

#include "support/certificates.hpp"
#include "support/shell.hpp"

namespace corvane::webconfig {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The certificates exist from SetUpTestSuite to TearDownTestSuite. Outside that span certs_ is
// null or dangling, so certs() and the helpers built on it may be called only from a running test
// of this suite.
class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new testing::Certificates(); }
  static void TearDownTestSuite() { delete certs_; }
  static const testing::Certificates& certs() { return *certs_; }

  // The baseline that tests copy and then change: a server certificate with its key and no client
  // authentication. The names are relative, so they resolve only through Build, which supplies the
  // folder.
  static TlsServerConfig ServerFiles() {
    TlsServerConfig tls;
    tls.cert_file = "server.pem";
    tls.key_file = "server-key.pem";
    return tls;
  }
  static Result<TlsContext> Build(const TlsServerConfig& tls) { return BuildTlsContext(tls, certs().dir().path()); }

  // The defaults make `{}` a client without a certificate that offers up to TLS 1.3. A test names
  // just the members it wants to differ.
  struct Client {
    std::string cert{};  // file name below the certificates' folder; empty for none
    // An upper bound only: with TLS1_2_VERSION the client can still settle on something older if
    // the server allows it.
    int max_version = TLS1_3_VERSION;
    std::string ciphers{};  // OpenSSL's names of the TLS 1.2 suites offered; empty for the defaults
    std::string groups{};   // the key-exchange groups offered; empty for the defaults
  };
  // One handshake of `client` against the server context; true when the server accepted it.
  static bool Handshake(ssl::context& server_context, const Client& client) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client reads back from local_endpoint().
    // The acceptor is already listening when its constructor returns, so the client cannot connect
    // too early, even if the server thread has not reached accept yet.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Both sides of a handshake block on each other, so the server needs its own thread. It uses
    // this function's locals by reference, which holds because server.get() waits for it before
    // they go.
    auto server = std::async(std::launch::async, [&] {
      tcp::socket socket(io);
      acceptor.accept(socket);
      ssl::stream<tcp::socket&> stream(socket, server_context);
      // A refusal is an expected outcome here, so it is taken as an error code and not as an
      // exception.
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        // TLS 1.3 checks the client's certificate after the client's side is done: a byte read proves it.
        char byte = 0;
        asio::read(stream, asio::buffer(&byte, 1), ec);
      }
      return !ec;
    });
    ssl::context client_context(ssl::context::tls_client);
    // The client verifies the server too, so a true result also means that the server presented a
    // certificate that ca.pem vouches for.
    client_context.load_verify_file(certs().Path("ca.pem"));
    client_context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_max_proto_version(client_context.native_handle(), client.max_version);
    // This list governs TLS 1.2 and older and leaves the TLS 1.3 suites alone, so it restricts
    // nothing unless the server keeps the handshake below 1.3.
    if (!client.ciphers.empty()) SSL_CTX_set_cipher_list(client_context.native_handle(), client.ciphers.c_str());
    if (!client.groups.empty()) SSL_CTX_set1_groups_list(client_context.native_handle(), client.groups.c_str());
    // One name selects both files: "client" loads client.pem and client-key.pem. The chain call
    // also sends any intermediates that follow the leaf in the file, which the intermediate CA
    // cases depend on.
    if (!client.cert.empty()) {
      client_context.use_certificate_chain_file(certs().Path(client.cert + ".pem"));
      client_context.use_private_key_file(certs().Path(client.cert + "-key.pem"), ssl::context::pem);
    }
    tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    ssl::stream<tcp::socket&> stream(socket, client_context);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    // This is the byte the server waits for. Under TLS 1.3 the client's handshake can succeed
    // although the server is about to refuse its certificate, so the client's own error code does
    // not decide the result.
    if (!ec) asio::write(stream, asio::buffer("x", 1), ec);
    // The verdict is collected before the socket closes. Closing earlier, with data from the
    // server still unread, could reset the connection and make an accepted client look refused.
    const bool accepted = server.get();
    socket.close(ec);
    return accepted;
  }

 private:
  static inline testing::Certificates* certs_ = nullptr;
};

TEST_F(TlsContextTest, LoadsFilesRelativeToTheConfigurationAndInlineText) {
  auto from_files = Build(ServerFiles());
  ASSERT_TRUE(from_files.ok()) << from_files.error().message();
  // The list holds resolved paths, certificate first and key second. Inline text below comes from
  // no file, so its list is empty.
  EXPECT_EQ(from_files->files, (std::vector<std::string>{certs().Path("server.pem"), certs().Path("server-key.pem")}));
  EXPECT_TRUE(Handshake(*from_files->context, {}));

  TlsServerConfig inline_text;
  inline_text.cert = certs().Read("server.pem");
  inline_text.key = certs().Read("server-key.pem");
  auto from_text = Build(inline_text);
  ASSERT_TRUE(from_text.ok()) << from_text.error().message();
  EXPECT_TRUE(from_text->files.empty());
  EXPECT_TRUE(Handshake(*from_text->context, {}));
}

TEST_F(TlsContextTest, CertificatesAndKeysThatDoNotLoadAreErrors) {
  // The encrypted key is made from the right server key, so encryption is the one reason for it to
  // fail. The status check stops the test here if openssl is missing, before the cases fail with
  // misleading messages.
  ASSERT_EQ(testing::RunCommand("cd " + certs().dir().path().string() +
                                " && openssl pkey -in server-key.pem -aes256 -passout pass:x -out encrypted-key.pem"
                                " && echo not a certificate > garbage.pem")
                .status,
            0);
  // The PEM markers are correct and only the body is bad, so a reader finds the block and then
  // fails to decode it. In garbage.pem it finds no block at all, hence the different message.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  certs().dir().Write("broken-chain.pem", certs().Read("server.pem") + damaged);
  certs().dir().Write("broken-ca.pem", certs().Read("ca.pem") + damaged);
  const std::string dir = certs().dir().path().string();
  const struct {
    std::string cert_file, key_file, ca_file, want;
  } cases[] = {
      {"server.pem", "wrong-key.pem", "",
       "tls_server_config: key_file " + dir + "/wrong-key.pem does not match the certificate of cert_file " + dir +
           "/server.pem"},
      {"missing.pem", "server-key.pem", "",
       "tls_server_config: cert_file: open " + dir + "/missing.pem: No such file or directory"},
      {"garbage.pem", "server-key.pem", "",
       "tls_server_config: cert_file " + dir + "/garbage.pem: no usable certificate: no start line"},
      {"server.pem", "encrypted-key.pem", "",
       "tls_server_config: key_file " + dir +
           "/encrypted-key.pem: no usable private key (encrypted keys are not supported): bad password read"},
      {"server.pem", "server-key.pem", "garbage.pem",
       "tls_server_config: client_ca_file " + dir + "/garbage.pem: no certificate found"},
      // A damaged block after good ones is not taken for the end of the file.
      {"broken-chain.pem", "server-key.pem", "",
       "tls_server_config: cert_file " + dir +
           "/broken-chain.pem: a chain certificate does not decode: bad base64 decode"},
      {"server.pem", "server-key.pem", "broken-ca.pem",
       "tls_server_config: client_ca_file " + dir + "/broken-ca.pem: a certificate does not decode: bad base64 decode"},
  };
  for (const auto& c : cases) {
    TlsServerConfig tls;
    tls.cert_file = c.cert_file;
    tls.key_file = c.key_file;
    if (!c.ca_file.empty()) {
      tls.client_auth_type = "RequireAndVerifyClientCert";
      tls.client_ca_file = c.ca_file;
    }
    auto built = Build(tls);
    ASSERT_FALSE(built.ok()) << c.want;
    EXPECT_EQ(built.error().message(), c.want);
  }
  // The suite name is well formed but not offered by the library. Asking for it must fail the
  // build and not be dropped from the list in silence.
  TlsServerConfig rc4 = ServerFiles();
  rc4.cipher_suites = {"TLS_RSA_WITH_RC4_128_SHA"};
  auto built = Build(rc4);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(),
            "tls_server_config: cipher_suites: TLS_RSA_WITH_RC4_128_SHA is not available in this OpenSSL");
}

// The Request and RequireAny modes take an unverified certificate, so "stranger" passes; the
// Verify modes refuse it. One matching name in `sans` is enough: {"other.example",
// "scraper.example"} admits "client" by its second entry. The comparison is case-sensitive, so
// "Scraper.example" does not match.
TEST_F(TlsContextTest, ClientCertificateModes) {
  const struct {
    std::string mode;
    std::vector<std::string> sans;
    std::string client;  // certificate the client shows; empty for none
    bool accepted;
  } cases[] = {
      {"NoClientCert", {}, "", true},
      {"NoClientCert", {}, "client", true},
      {"RequestClientCert", {}, "", true},
      {"RequestClientCert", {}, "stranger", true},
      {"RequireAnyClientCert", {}, "", false},
      {"RequireAnyClientCert", {}, "stranger", true},
      {"VerifyClientCertIfGiven", {}, "", true},
      {"VerifyClientCertIfGiven", {}, "client", true},
      {"VerifyClientCertIfGiven", {}, "stranger", false},
      {"VerifyClientCertIfGiven", {}, "expired", false},
      {"RequireAndVerifyClientCert", {}, "", false},
      {"RequireAndVerifyClientCert", {}, "client", true},
      {"RequireAndVerifyClientCert", {}, "stranger", false},
      {"RequireAndVerifyClientCert", {}, "expired", false},
      {"RequireAndVerifyClientCert", {"other.example", "scraper.example"}, "client", true},
      {"RequireAndVerifyClientCert", {"scraper@example.org"}, "client", true},
      {"RequireAndVerifyClientCert", {"spiffe://example.org/scraper"}, "client", true},
      {"RequireAndVerifyClientCert", {"scraper.example"}, "other-client", false},
      {"RequireAndVerifyClientCert", {"Scraper.example"}, "client", false},
  };
  for (const auto& c : cases) {
    TlsServerConfig tls = ServerFiles();
    tls.client_auth_type = c.mode;
    // The CA is configured even for the modes that do not verify, so "stranger" passing there
    // shows that the mode decides and not the lack of a CA.
    if (c.mode != "NoClientCert") tls.client_ca_file = "ca.pem";
    tls.client_allowed_sans = c.sans;
    auto built = Build(tls);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(Handshake(*built->context, {.cert = c.client}), c.accepted)
        << c.mode << " with " << (c.client.empty() ? "no certificate" : c.client) << ", sans " << c.sans.size();
  }
}

// OpenSSL normally wants a chain to end in a self-signed root. The first case passes only if a
// certificate from the CA file may end the chain without being one.
TEST_F(TlsContextTest, AnIntermediateCaIsATrustAnchorForItsOwnClientsOnly) {
  const struct {
    std::string ca_file;
    std::vector<std::string> sans;
    std::string client;
    bool accepted;
  } cases[] = {
      {"intermediate.pem", {}, "chained-client", true},
      {"intermediate.pem", {"scraper.example"}, "chained-client", true},
      {"intermediate.pem", {"other.example"}, "chained-client", false},
      // Signed by the other intermediate of the same root, and showing its chain up to that root.
      {"intermediate.pem", {}, "cousin", false},
      {"intermediate.pem", {}, "client", false},
      {"root.pem", {}, "cousin", true},
      // A root alone cannot vouch for a client that does not show the intermediate between them.
      {"root.pem", {}, "chained-client", false},
  };
  for (const auto& c : cases) {
    TlsServerConfig tls = ServerFiles();
    tls.client_auth_type = "RequireAndVerifyClientCert";
    tls.client_ca_file = c.ca_file;
    tls.client_allowed_sans = c.sans;
    auto built = Build(tls);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(Handshake(*built->context, {.cert = c.client}), c.accepted)
        << c.client << " against " << c.ca_file << ", sans " << c.sans.size();
  }
}

TEST_F(TlsContextTest, VersionsBoundTheHandshake) {
  TlsServerConfig tls13 = ServerFiles();
  tls13.min_version = "TLS13";
  auto only13 = Build(tls13);
  ASSERT_TRUE(only13.ok());
  EXPECT_FALSE(Handshake(*only13->context, {.max_version = TLS1_2_VERSION}));
  // The same context accepts a newer client, so the refusal above is due to the version and not to
  // a broken setup.
  EXPECT_TRUE(Handshake(*only13->context, {}));

  auto defaults = Build(ServerFiles());
  ASSERT_TRUE(defaults.ok());
  EXPECT_TRUE(Handshake(*defaults->context, {.max_version = TLS1_2_VERSION}));
  EXPECT_FALSE(Handshake(*defaults->context, {.max_version = TLS1_1_VERSION}));
  // The refused TLS 1.1 handshake could also stem from the client's own OpenSSL settings, so the
  // minimum is read from the server context as well.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(defaults->context->native_handle()), TLS1_2_VERSION);

  TlsServerConfig suites = ServerFiles();
  // Capping at TLS 1.2 is what gives the suite list its effect: the client offers 1.3 by default
  // and would otherwise negotiate a suite outside it.
  suites.max_version = "TLS12";
  suites.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  suites.curve_preferences = {"CurveP384"};
  auto chosen = Build(suites);
  ASSERT_TRUE(chosen.ok()) << chosen.error().message();
  EXPECT_TRUE(Handshake(*chosen->context, {}));
  // A client that offers nothing the server chose is refused, which it would not be with the defaults.
  EXPECT_FALSE(Handshake(*chosen->context, {.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"}));
  // The server takes only P-384 and the client offers only P-256, so they share no group for the
  // key exchange.
  EXPECT_FALSE(Handshake(*chosen->context, {.groups = "P-256"}));
}

}  // namespace
}  // namespace corvane::webconfig
