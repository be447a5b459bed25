/*
 * Translates the configuration format's names into client certificate modes and the values OpenSSL
 * takes, through constant tables searched from the top. Matching is exact, case included, and a
 * name that no row has gives nullopt, leaving the error message to the caller. The views handed
 * back point at string literals, so they stay valid for the life of the program.
 */
#include "webconfig/file/names.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::webconfig {
namespace {

template <typename T, std::size_t N>
std::optional<T> Find(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  auto found = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; });
  if (found == table.end()) return std::nullopt;
  return found->second;
}

constexpr std::array<std::pair<std::string_view, ClientAuth>, 6> kClientAuth{{
    {"", ClientAuth::kNoClientCert},
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

// There is no row for the empty name: minimum and maximum have different defaults, so
// ParseTlsVersions fills them in. The count has to match the rows, as a larger one would leave a
// blank row that the empty name finds, with version 0.
constexpr std::array<std::pair<std::string_view, int>, 4> kVersions{{
    {"TLS10", TLS1_VERSION},
    {"TLS11", TLS1_1_VERSION},
    {"TLS12", TLS1_2_VERSION},
    {"TLS13", TLS1_3_VERSION},
}};

// Every suite the format knows, with the name OpenSSL gives the same suite.
constexpr std::array<CipherSuite, 25> kCipherSuites{{
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
}};

// SetProtocol joins the right-hand names with colons for SSL_CTX_set1_groups_list, so they must be
// spelled as OpenSSL spells its groups.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

}  // namespace

std::optional<ClientAuth> ParseClientAuth(std::string_view name) { return Find(kClientAuth, name); }

// CheckClientAuth demands a client CA in exactly these modes. A new verifying mode has to be added
// here, or it would be accepted without one.
bool Verifies(ClientAuth mode) {
  return mode == ClientAuth::kVerifyClientCertIfGiven || mode == ClientAuth::kRequireAndVerifyClientCert;
}

std::optional<int> ParseTlsVersion(std::string_view name) { return Find(kVersions, name); }

// CheckVersions and SetProtocol both come here, so they work from the same defaults. The order is
// not checked: an empty min_version with max_version TLS11 gives TLS 1.2 as min and TLS 1.1 as
// max, which CheckVersions then refuses.
std::optional<TlsVersions> ParseTlsVersions(std::string_view min_version, std::string_view max_version) {
  const auto min = ParseTlsVersion(min_version.empty() ? "TLS12" : min_version);
  const auto max = ParseTlsVersion(max_version.empty() ? "TLS13" : max_version);
  if (!min || !max) return std::nullopt;
  return TlsVersions{*min, *max};
}

// A TLS 1.3 suite is found too, with an empty openssl_name, so a result alone does not mean that
// the suite can go into OpenSSL's cipher list.
std::optional<CipherSuite> FindCipherSuite(std::string_view go_name) {
  auto found = std::find_if(kCipherSuites.begin(), kCipherSuites.end(),
                            [&](const CipherSuite& suite) { return suite.go_name == go_name; });
  if (found == kCipherSuites.end()) return std::nullopt;
  return *found;
}

std::optional<std::string_view> ParseCurve(std::string_view name) { return Find(kCurves, name); }

}  // namespace corvane::webconfig
