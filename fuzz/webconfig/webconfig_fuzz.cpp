// Bytes as a web configuration file, and as the value of an Authorization header checked against one
// user. Besides crashes, hangs and leaks, it checks that no header but the right one passes.
//   webconfig_fuzz

#include <crypt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "webconfig/file/auth.hpp"
#include "webconfig/file/config.hpp"

namespace {

// User "u" with password "p", hashed at the lowest cost so that each check stays quick.
const corvane::webconfig::Authenticator& Authenticator() {
  static const auto* auth = [] {
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn("p", "$2b$04$abcdefghijklmnopqrstuu", data.get(), sizeof(crypt_data));
    if (!hash) std::abort();
    return new corvane::webconfig::Authenticator({{"u", hash}});
  }();
  return *auth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::webconfig::DecodeWebConfig(text);
  // "Basic dTpw" is base64 of "u:p"; the scheme's case and padding-free forms are the only other ways in.
  if (Authenticator().Check(text)) {
    std::string lower(text.substr(0, 6));
    for (char& c : lower) c = static_cast<char>(c | 0x20);
    if (lower != "basic " || text.substr(6) != "dTpw") std::abort();
  }
  return 0;
}
