#pragma once
// logger::Config: the `log` block of the configuration file. Not exporter::Config (the whole common part
// of the file, which holds this one) nor the module in src/config/ (the scrape_uri and insecure settings).

#include <string>

#include "common/duration.hpp"

namespace corvane::logger {

// The logging block of the configuration file (`log`).
struct Config {
  std::string Level;    // "debug", "info" or "warn"
  std::string LogPath;  // path of the log file
  std::string MaxSize;  // size limit in the byte-size syntax ("10MB")
  Duration MaxAge{0};   // age limit of one log file

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace corvane::logger
