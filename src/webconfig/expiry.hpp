#pragma once
// When the certificates of a TLS context stop being valid: the serving certificate, and the client CA
// certificates that it checks clients against.

#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace corvane::webconfig {

struct CertificateExpiry {
  std::string file;      // the file it was loaded from, or the key of its inline text ("cert", "client_ca")
  double not_after = 0;  // seconds since the Unix epoch
};

// The expiry of the serving certificate of `context`, labelled `cert_file`, and the earliest expiry among
// its client CA certificates, labelled `client_ca_file` (none without client CA certificates).
std::vector<CertificateExpiry> CertificateExpiries(boost::asio::ssl::context& context, const std::string& cert_file,
                                                   const std::string& client_ca_file);

// The label of a PEM source as the TLS settings name it: the file relative to `base_dir`, or `text_key`
// for an inline text.
std::string PemLabel(const std::string& file, const std::string& text_key, const std::string& base_dir);

}  // namespace corvane::webconfig
