/*
 * Reads expiry times out of an already loaded TLS context, so no certificate file is opened again.
 * A certificate that is absent or whose date cannot be converted adds no entry, and the result may
 * be empty.
 */
#include "webconfig/expiry.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <filesystem>
#include <optional>

namespace corvane::webconfig {
namespace {

std::optional<double> NotAfter(const X509* cert) {
  std::tm tm{};
  // Store entries that are not certificates, such as revocation lists, arrive here as null. The
  // converted time is in UTC, hence timegm rather than mktime.
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return static_cast<double>(timegm(&tm));
}

}  // namespace

std::vector<CertificateExpiry> CertificateExpiries(boost::asio::ssl::context& context, const std::string& cert_file,
                                                   const std::string& client_ca_file) {
  SSL_CTX* ctx = context.native_handle();
  std::vector<CertificateExpiry> expiries;
  if (auto serving = NotAfter(SSL_CTX_get0_certificate(ctx))) expiries.push_back({cert_file, *serving});
  std::optional<double> earliest;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    auto not_after = NotAfter(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)));
    // Expiries of 300, 100 and 200 leave 100: the first CA certificate to lapse is reported.
    if (not_after && (!earliest || *not_after < *earliest)) earliest = not_after;
  }
  if (earliest) expiries.push_back({client_ca_file, *earliest});
  return expiries;
}

std::string PemLabel(const std::string& file, const std::string& text_key, const std::string& base_dir) {
  if (file.empty()) return text_key;
  // With base "/etc/app", "tls/../ca.pem" becomes "/etc/app/ca.pem"; an absolute `file` replaces
  // the base.
  return (std::filesystem::path(base_dir) / file).lexically_normal().string();
}

}  // namespace corvane::webconfig
