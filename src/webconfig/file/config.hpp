#pragma once
// The web configuration file as written: TLS server settings, HTTP headers and basic-authentication
// users, decoded strictly (a key this format does not know is an error) and checked for consistency.
// Nothing here touches certificates or hashes beyond their form; see webconfig/tls.hpp and auth.hpp for that.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane::webconfig {

// Key `tls_server_config`. Names keep the format's spelling; values are as written in the file.
struct TlsServerConfig {
  std::string cert_file;
  std::string cert;  // PEM text
  std::string key_file;
  std::string key;  // PEM text
  std::string client_auth_type;
  std::string client_ca_file;
  std::string client_ca;  // PEM text
  std::vector<std::string> client_allowed_sans;
  std::string min_version;
  std::string max_version;
  std::vector<std::string> cipher_suites;
  bool prefer_server_cipher_suites = true;
  std::vector<std::string> curve_preferences;
};

// Key `http_server_config`.
struct HttpServerConfig {
  bool http2 = true;  // accepted for compatibility; answers are HTTP/1.1 whatever it says
  std::map<std::string, std::string> headers;
};

struct WebConfig {
  bool tls_present = false;  // the file gives `tls_server_config`, whatever its value
  TlsServerConfig tls_server_config;
  HttpServerConfig http_server_config;
  std::map<std::string, std::string> basic_auth_users;  // user name to bcrypt hash
};

// Decodes and checks a web configuration file's text. Errors name the key and the problem; they never
// show a private key, a hash or any other secret value.
Result<WebConfig> DecodeWebConfig(std::string_view text);

// The security headers that may be configured, in their canonical spelling.
inline constexpr std::string_view kAllowedHeaders[] = {"Content-Security-Policy", "Strict-Transport-Security",
                                                       "X-Content-Type-Options", "X-Frame-Options", "X-XSS-Protection"};

}  // namespace corvane::webconfig
