/*
 * Turns the text of a web configuration file into a WebConfig, or into the first error found.
 * DecodeWebConfig binds the config's fields to a decoding record, lets the decoder fill them, then
 * checks TLS, headers and users in that order. CheckHeaders alone produces a new value, which
 * replaces the decoded map. BuildTlsContext relies on the TLS checks: it unwraps versions, cipher
 * suites, curves and the client certificate mode without testing them again.
 */
#include "webconfig/file/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "lib/yamldecode/decode.hpp"
#include "webconfig/file/auth.hpp"
#include "webconfig/file/names.hpp"

namespace corvane::webconfig {
namespace {

// Takes the whole config, as the presence flag sits outside the TLS settings. The record writes
// into config's fields while the text is decoded, so config must outlive it.
yamldecode::Record TlsRecord(WebConfig& config) {
  TlsServerConfig& tls = config.tls_server_config;
  yamldecode::Record record("web.TLSConfig");
  record.AddText("cert_file", tls.cert_file)
      .AddText("cert", tls.cert)
      .AddText("key_file", tls.key_file)
      .AddText("key", tls.key)
      .AddText("client_auth_type", tls.client_auth_type)
      .AddText("client_ca_file", tls.client_ca_file)
      .AddText("client_ca", tls.client_ca)
      .AddTextList("client_allowed_sans", tls.client_allowed_sans)
      .AddText("min_version", tls.min_version)
      .AddText("max_version", tls.max_version)
      .AddTextList("cipher_suites", tls.cipher_suites)
      .AddBool("prefer_server_cipher_suites", tls.prefer_server_cipher_suites)
      .AddTextList("curve_preferences", tls.curve_preferences)
      .Strict()
      .MarkPresence(config.tls_present);
  return record;
}

yamldecode::Record WebConfigRecord(WebConfig& config) {
  yamldecode::Record http("web.HTTPConfig");
  // Strict() refuses keys that no field was added for, so http2 has to be listed here for files
  // that give it to decode.
  http.AddBool("http2", config.http_server_config.http2)
      .AddTextMap("headers", config.http_server_config.headers)
      .Strict();
  yamldecode::Record record("web.Config");
  record.AddRecord("tls_server_config", TlsRecord(config))
      .AddRecord("http_server_config", std::move(http))
      .AddTextMap("basic_auth_users", config.basic_auth_users)
      .Strict();
  return record;
}

// Exactly one of a path and an inline PEM text.
MaybeError OneOf(const std::string& file, const std::string& text, std::string_view file_key, std::string_view text_key,
                 bool required) {
  if (!file.empty() && !text.empty()) {
    return Error(fmt::format("tls_server_config: {} and {} are both given; use one of them", file_key, text_key));
  }
  // Neither given is an error only for the certificate and the key; the client CA passes false, as
  // it may be left out.
  if (required && file.empty() && text.empty()) {
    return Error(fmt::format("tls_server_config: {} or {} is required", file_key, text_key));
  }
  return std::nullopt;
}

MaybeError CheckVersions(const TlsServerConfig& tls) {
  for (const auto& [key, name] : {std::pair{"min_version", tls.min_version}, {"max_version", tls.max_version}}) {
    // An empty name is a setting left out. ParseTlsVersion does not know it, so it is skipped
    // here.
    if (!name.empty() && !ParseTlsVersion(name)) {
      return Error(
          fmt::format("tls_server_config: {}: unknown TLS version \"{}\" (TLS10, TLS11, TLS12 or TLS13)", key, name));
    }
  }
  // Both names are empty or known by now, so value() has something to return. Defaults count in
  // the comparison: max_version TLS11 alone is refused, because the missing min_version becomes
  // TLS12.
  const auto versions = ParseTlsVersions(tls.min_version, tls.max_version).value();
  if (versions.min > versions.max) return Error("tls_server_config: min_version is above max_version");
  return std::nullopt;
}

MaybeError CheckNames(const TlsServerConfig& tls) {
  for (const auto& name : tls.cipher_suites) {
    auto suite = FindCipherSuite(name);
    if (!suite) return Error(fmt::format("tls_server_config: cipher_suites: unknown cipher suite \"{}\"", name));
    // Found, but without an OpenSSL name: TLS_AES_128_GCM_SHA256 gets this message, not the one
    // for an unknown suite.
    if (suite->openssl_name.empty()) {
      return Error(fmt::format(
          "tls_server_config: cipher_suites: \"{}\" is a TLS 1.3 suite; cipher_suites applies to TLS 1.2 and "
          "below only",
          name));
    }
  }
  for (const auto& name : tls.curve_preferences) {
    if (!ParseCurve(name)) {
      return Error(fmt::format(
          "tls_server_config: curve_preferences: unknown curve \"{}\" (CurveP256, CurveP384, CurveP521 or X25519)",
          name));
    }
  }
  return std::nullopt;
}

MaybeError CheckClientAuth(const TlsServerConfig& tls) {
  // An empty type parses as NoClientCert, so a client CA given without client_auth_type ends in
  // the error below about asking for no client certificate.
  auto mode = ParseClientAuth(tls.client_auth_type);
  if (!mode) {
    return Error(
        fmt::format("tls_server_config: client_auth_type: unknown mode \"{}\" (NoClientCert, RequestClientCert, "
                    "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert)",
                    tls.client_auth_type));
  }
  if (auto err = OneOf(tls.client_ca_file, tls.client_ca, "client_ca_file", "client_ca", false)) return err;
  const bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca.empty();
  if (!has_ca && Verifies(*mode)) {
    return Error(
        fmt::format("tls_server_config: client_auth_type {} needs client_ca_file or client_ca", tls.client_auth_type));
  }
  if (has_ca && *mode == ClientAuth::kNoClientCert) {
    return Error("tls_server_config: a client CA is given but client_auth_type asks for no client certificate");
  }
  // Names in a certificate that nobody verified prove nothing, and a client without one would pass.
  if (!tls.client_allowed_sans.empty() && *mode != ClientAuth::kRequireAndVerifyClientCert) {
    return Error("tls_server_config: client_allowed_sans needs client_auth_type RequireAndVerifyClientCert");
  }
  return std::nullopt;
}

MaybeError CheckTls(const TlsServerConfig& tls) {
  if (auto err = OneOf(tls.cert_file, tls.cert, "cert_file", "cert", true)) return err;
  if (auto err = OneOf(tls.key_file, tls.key, "key_file", "key", true)) return err;
  if (auto err = CheckClientAuth(tls)) return err;
  if (auto err = CheckVersions(tls)) return err;
  return CheckNames(tls);
}

// Tab is let through, being legal inside a header value. The cast matters for bytes above 127:
// where char is signed they are negative, and std::iscntrl is undefined for negative values other
// than EOF.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0 && c != '\t'; });
}

// Checks the headers and gives each its canonical name.
Result<std::map<std::string, std::string>> CheckHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> checked;
  for (const auto& header : headers) {
    // Named references rather than a structured binding, which clang 14 cannot capture in the lambda below.
    const std::string& name = header.first;
    const std::string& value = header.second;
    // Header names ignore case in HTTP, so x-frame-options finds X-Frame-Options, and from here on
    // the canonical spelling stands for it.
    auto allowed = std::find_if(std::begin(kAllowedHeaders), std::end(kAllowedHeaders),
                                [&](std::string_view known) { return EqualsIgnoreCase(known, name); });
    if (allowed == std::end(kAllowedHeaders)) {
      return Error(fmt::format(
          "http_server_config: headers: \"{}\" cannot be set (Content-Security-Policy, Strict-Transport-Security, "
          "X-Content-Type-Options, X-Frame-Options or X-XSS-Protection)",
          name));
    }
    const std::string canonical(*allowed);
    // A line break inside the value would end the header early and start another in the answer.
    if (value.empty() || HasControl(value)) {
      return Error(fmt::format("http_server_config: headers: {} needs a value on one line", canonical));
    }
    if (canonical == "X-Content-Type-Options" && !EqualsIgnoreCase(value, "nosniff")) {
      return Error("http_server_config: headers: X-Content-Type-Options can only be nosniff");
    }
    if (canonical == "X-Frame-Options" && !EqualsIgnoreCase(value, "deny") && !EqualsIgnoreCase(value, "sameorigin")) {
      return Error("http_server_config: headers: X-Frame-Options can only be deny or sameorigin");
    }
    // The decoded map tells keys apart by case, so x-frame-options and X-Frame-Options can both
    // arrive. They meet here under one name, and the second insertion fails.
    if (!checked.emplace(canonical, value).second) {
      return Error(fmt::format("http_server_config: headers: {} is given twice", canonical));
    }
  }
  return checked;
}

MaybeError CheckUsers(const std::map<std::string, std::string>& users) {
  for (const auto& [user, hash] : users) {
    // Basic authentication sends user:password and splits at the first colon, so a name with a
    // colon could never be matched.
    if (user.empty() || user.find(':') != std::string::npos || HasControl(user)) {
      return Error(fmt::format(
          "basic_auth_users: user name \"{}\" cannot be used: it must be non-empty, without colons or control "
          "characters",
          user));
    }
    if (!IsBcryptHash(hash)) {
      return Error(
          fmt::format("basic_auth_users: the hash of user \"{}\" is not a bcrypt hash ($2a$, $2b$ or $2y$)", user));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<WebConfig> DecodeWebConfig(std::string_view text) {
  WebConfig config;
  if (auto err = yamldecode::Decode(text, WebConfigRecord(config))) return *err;
  // A file for plain HTTP has no certificate, which CheckTls would report as missing. A section
  // that is present but empty is still checked and fails for want of a certificate, rather than
  // falling back to plain HTTP.
  if (config.tls_present) {
    if (auto err = CheckTls(config.tls_server_config)) return *err;
  }
  auto headers = CheckHeaders(config.http_server_config.headers);
  if (!headers) return headers.error();
  config.http_server_config.headers = std::move(*headers);
  if (auto err = CheckUsers(config.basic_auth_users)) return *err;
  return config;
}

}  // namespace corvane::webconfig
