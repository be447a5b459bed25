#pragma once
// What a web configuration file gives the HTTP side, loaded and ready: the TLS context (when the file has
// TLS settings), the authenticator (when it has users) and the headers to add to every answer.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "webconfig/expiry.hpp"
#include "webconfig/file/auth.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane::webconfig {

struct Security {
  std::shared_ptr<boost::asio::ssl::context> tls;      // empty: plain HTTP
  std::shared_ptr<const Authenticator> authenticator;  // empty: no authentication
  std::map<std::string, std::string> headers;
  std::vector<std::string> files;               // the web configuration file and every file it names
  std::vector<CertificateExpiry> certificates;  // with TLS: the serving and client CA certificates' expiry
};

// Reads, decodes and checks the web configuration file at `path` and loads what it names. Errors read
// "web configuration file PATH: <problem>".
Result<std::shared_ptr<const Security>> LoadSecurity(const std::string& path);

}  // namespace corvane::webconfig
