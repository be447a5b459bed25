// Byte sizes come from the configuration file. Besides crashes, checks two properties of any accepted text:
// white space after it changes nothing, and a unit of 1024 multiplies by 1024 unless that is too large.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/bytesize/bytesize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvane::logger::ParseByteSize(text);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  const auto padded = corvane::logger::ParseByteSize(text + " \t");
  if (!padded.ok() || *padded != *parsed) std::abort();

  // Scaling by a power of two is exact in double precision, so the cut to whole bytes commutes with it.
  const auto kibi = corvane::logger::ParseByteSize(text + "KiB");
  if (kibi.ok() && *kibi / 1024 != *parsed) std::abort();
  return 0;
}
