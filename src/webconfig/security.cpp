/*
 * Loads a web configuration file and what it names into one Security. Load stops at the first
 * problem, so a caller gets either complete settings or an error. LoadSecurity wraps it, putting
 * the file's path before the message.
 */
#include "webconfig/security.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>

#include "lib/yamldecode/decode.hpp"
#include "utils/file.hpp"
#include "webconfig/file/config.hpp"
#include "webconfig/tls.hpp"

namespace corvane::webconfig {
namespace {

Result<std::shared_ptr<const Security>> Load(const std::string& path) {
  auto text = utils::ReadFile(path, yamldecode::kMaxInputSize);
  if (!text) return text.error();
  auto config = DecodeWebConfig(*text);
  if (!config) return config.error();

  auto security = std::make_shared<Security>();
  // Reloader fingerprints this list, so the configuration file itself has to be in it, with or
  // without TLS.
  security->files.push_back(path);
  if (config->tls_present) {
    auto tls = BuildTlsContext(config->tls_server_config, std::filesystem::path(path).parent_path());
    if (!tls) return tls.error();
    // Only the context is moved out; the list of files in tls is still read below.
    security->tls = std::move(tls->context);
    const auto base = std::filesystem::path(path).parent_path().string();
    const auto& settings = config->tls_server_config;
    security->certificates = CertificateExpiries(*security->tls, PemLabel(settings.cert_file, "cert", base),
                                                 PemLabel(settings.client_ca_file, "client_ca", base));
    security->files.insert(security->files.end(), tls->files.begin(), tls->files.end());
  }
  if (!config->basic_auth_users.empty()) {
    security->authenticator = std::make_shared<const Authenticator>(std::move(config->basic_auth_users));
  }
  security->headers = std::move(config->http_server_config.headers);
  return std::shared_ptr<const Security>(std::move(security));
}

}  // namespace

Result<std::shared_ptr<const Security>> LoadSecurity(const std::string& path) {
  // Reloader's thread calls this with no handler of its own, and an exception that leaves a
  // thread's function ends the process.
  try {
    auto loaded = Load(path);
    if (!loaded) return Error(fmt::format("web configuration file {}: {}", path, loaded.error()));
    return loaded;
  } catch (const std::exception& e) {  // no memory or randomness while the TLS context or the authenticator is made
    // OpenSSL queues errors per thread, and SSL_get_error looks at that queue: an entry left
    // behind could make later TLS work on this thread look failed.
    ERR_clear_error();
    return Error(fmt::format("web configuration file {}: {}", path, e.what()));
  }
}

}  // namespace corvane::webconfig
