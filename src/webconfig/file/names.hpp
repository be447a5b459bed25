#pragma once
// The names the web configuration format uses for TLS versions, cipher suites, curves and client
// certificate modes, and what each means to OpenSSL.

#include <optional>
#include <string_view>

namespace corvane::webconfig {

enum class ClientAuth {
  kNoClientCert,                // no certificate asked for
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required; verified against the client CA when given
  kRequireAndVerifyClientCert,  // required and verified against the client CA
};

// "NoClientCert", ...; the empty text is the default, kNoClientCert.
std::optional<ClientAuth> ParseClientAuth(std::string_view name);
// Whether the mode checks a given certificate against the client CA.
bool Verifies(ClientAuth mode);

// "TLS10" to "TLS13": OpenSSL's protocol version number.
std::optional<int> ParseTlsVersion(std::string_view name);

struct TlsVersions {
  int min;
  int max;
};
// OpenSSL's numbers of min_version and max_version, an empty name being the default (TLS12 and TLS13);
// nullopt when either name is unknown.
std::optional<TlsVersions> ParseTlsVersions(std::string_view min_version, std::string_view max_version);

struct CipherSuite {
  std::string_view go_name;       // IANA name as the format spells it
  std::string_view openssl_name;  // empty for the TLS 1.3 suites, which cannot be chosen
};
// A cipher suite by its name in the format.
std::optional<CipherSuite> FindCipherSuite(std::string_view go_name);

// "CurveP256", "CurveP384", "CurveP521", "X25519": OpenSSL's group name.
std::optional<std::string_view> ParseCurve(std::string_view name);

}  // namespace corvane::webconfig
