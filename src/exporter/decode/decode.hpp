#pragma once
// exporter::Config: the common configuration of the file, that is the logging block (logger::Config),
// listen address, port and metrics path; and the decoders of the file's text, free of logging and file
// access so that they can be built and fuzzed on their own (exporter/config.hpp reads the file).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/settings.hpp"
#include "logger/config.hpp"

namespace corvane::exporter {

// The common configuration; keys `log` (`level`, `log_path`, `max_size`, `max_age`), `address`, `port`
// and `metricsPath` of the configuration file.
struct Config {
  logger::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;

  friend bool operator==(const Config&, const Config&) = default;
};

// The compiled-in defaults that a new server starts from.
inline Config DefaultConfig() {
  using namespace std::chrono_literals;
  return Config{
      .Logging = {.Level = "debug", .LogPath = "/var/log/exporter.log", .MaxSize = "10MB", .MaxAge = 168h},
      .Address = "127.0.0.1",
      .Port = 8080,
      .MetricsPath = "/metrics",
  };
}

// Decodes a configuration file's text onto `config`, whose absent keys keep their values; all or nothing:
// on error `config` is unchanged. A text without any document is no error and changes nothing.
MaybeError DecodeConfig(std::string_view text, Config& config);

// Decodes only `scrape_uri` and `insecure` of a configuration file's text onto `settings`, and `libvirt`
// onto `libvirt`; all or nothing. A text without any document is the error "EOF".
MaybeError DecodeSettings(std::string_view text, config::Settings& settings, config::LibvirtSettings& libvirt);

// The same for a caller without use for the `libvirt` setting.
inline MaybeError DecodeSettings(std::string_view text, config::Settings& settings) {
  config::LibvirtSettings ignored;
  return DecodeSettings(text, settings, ignored);
}

// Decodes only `web_config_file` of a configuration file's text into `path`; all or nothing. A text that
// holds no mapping document, or does not parse, gives no error and leaves `path` as it is (LoadConfig
// reports such a file), unless one of its lines begins with "web_config_file:": the security settings it
// names must not be dropped with the rest. A value of the wrong type is an error.
MaybeError DecodeWebConfigFile(std::string_view text, std::string& path);

}  // namespace corvane::exporter
