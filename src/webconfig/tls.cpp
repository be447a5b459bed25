#include "webconfig/tls.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <new>

#include "utils/file.hpp"
#include "webconfig/file/names.hpp"

namespace corvane::webconfig {
namespace {

namespace ssl = boost::asio::ssl;

// Certificates and keys are small; this bounds what a wrong path (a device, a huge file) can cost.
constexpr std::size_t kMaxPemSize = std::size_t{1} << 20;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct NamesDeleter {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

// The reason of OpenSSL's most recent error, and the queue emptied.
std::string OpensslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

// After reading PEM blocks until a read fails: whether it failed at the end of the text rather than on a
// block that does not decode.
bool ReadToTheEnd() {
  const unsigned long code = ERR_peek_last_error();
  return code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

Bio MemoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Never asks for a passphrase: an encrypted key is an error, not a prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// One PEM source: an inline text, or a file (relative to the configuration's folder). Its text is wiped
// when it goes, whichever way the loading ends: it may be a private key.
struct Pem {
  Pem(std::string text_in, std::string what_in) : text(std::move(text_in)), what(std::move(what_in)) {}
  Pem(Pem&&) noexcept = default;
  Pem(const Pem&) = delete;
  Pem& operator=(const Pem&) = delete;
  Pem& operator=(Pem&&) = delete;
  ~Pem() { OPENSSL_cleanse(text.data(), text.size()); }

  std::string text;
  std::string what;  // "cert_file /etc/x.pem", "cert", ...
};

Result<Pem> ReadPem(const std::string& file, const std::string& text, std::string_view file_key,
                    std::string_view text_key, const std::filesystem::path& base_dir, std::vector<std::string>& files) {
  if (file.empty()) return Pem{text, std::string(text_key)};
  const std::string path = (base_dir / file).lexically_normal().string();
  files.push_back(path);
  auto content = utils::ReadFile(path, kMaxPemSize);
  if (!content) return Error(fmt::format("tls_server_config: {}: {}", file_key, content.error()));
  return Pem{std::move(*content), fmt::format("{} {}", file_key, path)};
}

MaybeError UseCertificateAndKey(SSL_CTX* ctx, const Pem& cert, const Pem& key) {
  Bio cert_bio = MemoryBio(cert.text);
  Cert leaf(PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Error(fmt::format("tls_server_config: {}: no usable certificate: {}", cert.what, OpensslReason()));
  }
  // The rest of the file is the chain sent along with the certificate.
  while (Cert extra{PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassphrase, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) != 1) {
      return Error(fmt::format("tls_server_config: {}: bad chain certificate: {}", cert.what, OpensslReason()));
    }
    static_cast<void>(extra.release());
  }
  if (!ReadToTheEnd()) {
    return Error(
        fmt::format("tls_server_config: {}: a chain certificate does not decode: {}", cert.what, OpensslReason()));
  }
  ERR_clear_error();  // the end of the chain reads as an error

  Bio key_bio = MemoryBio(key.text);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  if (!pkey) {
    return Error(fmt::format("tls_server_config: {}: no usable private key (encrypted keys are not supported): {}",
                             key.what, OpensslReason()));
  }
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error(fmt::format("tls_server_config: {} does not match the certificate of {}", key.what, cert.what));
  }
  return std::nullopt;
}

MaybeError UseClientCa(SSL_CTX* ctx, const Pem& ca) {
  Bio bio = MemoryBio(ca.text);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (Cert cert{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    // The names go into the certificate request, so that clients know which certificate to send.
    if (X509_STORE_add_cert(store, cert.get()) != 1 || SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
      return Error(fmt::format("tls_server_config: {}: cannot use a certificate: {}", ca.what, OpensslReason()));
    }
    ++count;
  }
  if (count > 0 && !ReadToTheEnd()) {
    return Error(fmt::format("tls_server_config: {}: a certificate does not decode: {}", ca.what, OpensslReason()));
  }
  ERR_clear_error();
  if (count == 0) return Error(fmt::format("tls_server_config: {}: no certificate found", ca.what));
  // Every configured certificate is a trust anchor, an intermediate CA as much as a root: clients signed
  // by it pass, and clients of its root's other branches do not.
  if (X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return Error(fmt::format("tls_server_config: {}: cannot trust intermediate CAs: {}", ca.what, OpensslReason()));
  }
  return std::nullopt;
}

// The subject alternative names of a certificate as the format compares them: DNS names, IP addresses
// in their usual text, e-mail addresses and URIs.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesDeleter> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    auto text = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    switch (name->type) {
      case GEN_DNS: out.push_back(text(name->d.dNSName)); break;
      case GEN_EMAIL: out.push_back(text(name->d.rfc822Name)); break;
      case GEN_URI: out.push_back(text(name->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        char buffer[INET6_ADDRSTRLEN] = {};
        const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
        if ((ASN1_STRING_length(ip) == 4 || ASN1_STRING_length(ip) == 16) &&
            inet_ntop(family, ASN1_STRING_get0_data(ip), buffer, sizeof buffer)) {
          out.emplace_back(buffer);
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

void SetClientAuth(ssl::context& context, ClientAuth mode, std::vector<std::string> allowed_sans) {
  SSL_CTX* ctx = context.native_handle();
  switch (mode) {
    case ClientAuth::kNoClientCert: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); return;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kRequireAnyClientCert: {
      const int required = mode == ClientAuth::kRequireAnyClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0;
      // Any certificate will do: the client still proves that it holds the certificate's key.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | required, [](int, X509_STORE_CTX*) { return 1; });
      return;
    }
    case ClientAuth::kVerifyClientCertIfGiven: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); return;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      if (allowed_sans.empty()) return;
      // The callback runs inside OpenSSL's handshake, which no exception may cross: without memory to
      // list the names the certificate is refused.
      context.set_verify_callback([allowed = std::move(allowed_sans)](bool preverified, ssl::verify_context& verify) {
        X509_STORE_CTX* store = verify.native_handle();
        if (!preverified || X509_STORE_CTX_get_error_depth(store) > 0) return preverified;
        try {
          for (const auto& name : SubjectAltNames(X509_STORE_CTX_get_current_cert(store))) {
            if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return true;
          }
        } catch (const std::bad_alloc&) {
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return false;
      });
      return;
  }
}

MaybeError SetProtocol(SSL_CTX* ctx, const TlsServerConfig& tls) {
  const auto versions = ParseTlsVersions(tls.min_version, tls.max_version).value();
  if (SSL_CTX_set_min_proto_version(ctx, versions.min) != 1 || SSL_CTX_set_max_proto_version(ctx, versions.max) != 1) {
    return Error(fmt::format("tls_server_config: TLS versions not supported: {}", OpensslReason()));
  }
  // Clients that renegotiate could make a blocked connection read again; the format never offers it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               (tls.prefer_server_cipher_suites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  if (!tls.cipher_suites.empty()) {
    std::string list;
    for (const auto& name : tls.cipher_suites)
      list += std::string(list.empty() ? "" : ":") += FindCipherSuite(name)->openssl_name;
    SSL_CTX_set_cipher_list(ctx, list.c_str());
    ERR_clear_error();
    // OpenSSL skips the suites it lacks without a word: each one asked for must be there.
    const STACK_OF(SSL_CIPHER)* chosen = SSL_CTX_get_ciphers(ctx);
    for (const auto& name : tls.cipher_suites) {
      bool found = false;
      for (int i = 0; i < sk_SSL_CIPHER_num(chosen) && !found; ++i) {
        found = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(chosen, i)) == FindCipherSuite(name)->openssl_name;
      }
      if (!found) {
        return Error(fmt::format("tls_server_config: cipher_suites: {} is not available in this OpenSSL", name));
      }
    }
  }
  if (!tls.curve_preferences.empty()) {
    std::string list;
    for (const auto& name : tls.curve_preferences) list += std::string(list.empty() ? "" : ":") += *ParseCurve(name);
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      return Error(fmt::format("tls_server_config: curve_preferences: not available: {}", OpensslReason()));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<TlsContext> BuildTlsContext(const TlsServerConfig& tls, const std::filesystem::path& base_dir) {
  TlsContext out;
  auto cert = ReadPem(tls.cert_file, tls.cert, "cert_file", "cert", base_dir, out.files);
  if (!cert) return cert.error();
  auto key = ReadPem(tls.key_file, tls.key, "key_file", "key", base_dir, out.files);
  if (!key) return key.error();

  out.context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = out.context->native_handle();
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  if (auto err = SetProtocol(ctx, tls)) return *err;
  if (auto err = UseCertificateAndKey(ctx, *cert, *key)) return *err;

  const ClientAuth mode = *ParseClientAuth(tls.client_auth_type);
  if (!tls.client_ca_file.empty() || !tls.client_ca.empty()) {
    auto ca = ReadPem(tls.client_ca_file, tls.client_ca, "client_ca_file", "client_ca", base_dir, out.files);
    if (!ca) return ca.error();
    if (auto err = UseClientCa(ctx, *ca)) return *err;
  }
  // Resumed sessions of clients that showed a certificate need an identity for the sessions' cache.
  static constexpr unsigned char kSessionContext[] = "corvane";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SetClientAuth(*out.context, mode, tls.client_allowed_sans);
  return out;
}

}  // namespace corvane::webconfig
