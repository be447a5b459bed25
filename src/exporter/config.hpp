#pragma once
// Reading the configuration file into exporter::Config (exporter/decode/decode.hpp: the common configuration
// of the file) and config::Settings. Not the module in src/config/, which holds config::Settings.

#include <string>

#include "common/error.hpp"
#include "config/settings.hpp"
#include "exporter/decode/decode.hpp"

namespace corvane::exporter {

// The web configuration file that the configuration file at `config_path` names; empty when it names
// none or cannot be read (LoadConfig reports that). Errors name the configuration file.
Result<std::string> WebConfigFile(const std::string& config_path);

// Fills `config` from the configuration file at `path` and logs the outcome. Never fails: a file that
// cannot be read (or is larger than yamldecode::kMaxInputSize) leaves `config` as it is; one that does not
// decode sets it to DefaultConfig() in full.
void LoadConfig(const std::string& path, Config& config);

// Fills `settings` and `libvirt` from the configuration file at `path`. A file that cannot be looked at is
// logged and leaves the settings as they are, without error. A file that cannot be opened (logged) or
// read, is too large, holds no document ("EOF") or does not decode is an error and leaves them unchanged.
MaybeError Unpack(const std::string& path, config::Settings& settings, config::LibvirtSettings& libvirt);

// The same for a caller without use for the `libvirt` setting.
inline MaybeError Unpack(const std::string& path, config::Settings& settings) {
  config::LibvirtSettings ignored;
  return Unpack(path, settings, ignored);
}

}  // namespace corvane::exporter
