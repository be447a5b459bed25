// Configuration file bytes into the three readers. Besides crashes, hangs and leaks, it checks that a failed
// decode changes nothing and that every error has one of the documented forms.
//   yaml_fuzz fuzz/yaml/corpus

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exporter/decode/decode.hpp"

namespace {

bool WellFormed(const corvane::Error& error) {
  const std::string& text = error.message();
  return text == "EOF" || text.starts_with("yaml: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  exporter::Config config = exporter::DefaultConfig();
  if (MaybeError err = exporter::DecodeConfig(text, config)) {
    if (!WellFormed(*err) || err->message() == "EOF" || config != exporter::DefaultConfig()) std::abort();
  }

  const config::Settings before{.ScrapeUri = "unchanged", .Insecure = true};
  config::Settings settings = before;
  if (MaybeError err = exporter::DecodeSettings(text, settings)) {
    if (!WellFormed(*err) || settings != before) std::abort();
  }

  std::string web_config = "unchanged";
  if (MaybeError err = exporter::DecodeWebConfigFile(text, web_config)) {
    if (!WellFormed(*err) || err->message() == "EOF" || web_config != "unchanged") std::abort();
  }
  return 0;
}
