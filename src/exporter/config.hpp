#pragma once
// The common configuration: logging block, listen address, port and metrics path.

#include <chrono>
#include <cstdint>
#include <string>

#include "logger/config.hpp"

namespace corvane::exporter {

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

}  // namespace corvane::exporter
