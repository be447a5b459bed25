#pragma once
// A ready TLS server context from the checked `tls_server_config`: certificate and key (which must
// match), client certificate mode and CA, allowed client names, versions, cipher suites and curves.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "webconfig/file/config.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane::webconfig {

struct TlsContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::vector<std::string> files;  // the files it was loaded from, to watch for changes
};

// Builds the context; relative file names are taken from `base_dir`, the web configuration file's folder.
// Errors name the key and, for files, the path; they never show the content of a key.
Result<TlsContext> BuildTlsContext(const TlsServerConfig& tls, const std::filesystem::path& base_dir);

}  // namespace corvane::webconfig
