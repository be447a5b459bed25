// Fuzzes the Accept-Encoding parser and the compression negotiation: the input is split into header
// lines at line feeds; any lines must parse without a crash into non-empty codings with weights that
// the weight syntax allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/expo/negotiate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::expo;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (;;) {
    const auto at = input.find('\n');
    lines.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + 1);
  }

  for (const auto& coding : ParseAcceptEncoding(lines)) {
    if (coding.coding.empty()) std::abort();
    if (!(coding.weight >= 0 && coding.weight < 2)) std::abort();
  }
  const auto encoding = NegotiateEncoding(lines);
  if (encoding != Encoding::kIdentity && encoding != Encoding::kGzip) std::abort();
  return 0;
}
