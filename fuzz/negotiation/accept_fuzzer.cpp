// Fuzzes the Accept parser and the format negotiation built on it: any header must parse without a
// crash, rank its clauses in a proper order and negotiate one of the known formats and schemes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/expo/negotiate.hpp"

namespace {

bool IsKnownScheme(std::string_view scheme) {
  return scheme == "allow-utf-8" || scheme == "underscores" || scheme == "dots" || scheme == "values";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::expo;
  const std::string_view header(reinterpret_cast<const char*>(data), size);

  const auto ranges = ParseAccept(header);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (std::isnan(ranges[i].weight)) std::abort();
    if (i > 0 && ranges[i].weight > ranges[i - 1].weight) std::abort();
    for (const auto& [name, value] : ranges[i].params) {
      if (value.empty() || name == "q") std::abort();
    }
  }

  const auto negotiated = NegotiateFormat(header);
  if (!IsKnownScheme(negotiated.escaping)) std::abort();
  if (negotiated.ContentType().find("; escaping=") == std::string::npos) std::abort();
  return 0;
}
