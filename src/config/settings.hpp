#pragma once

#include <string>

namespace corvane::config {

// The exporter settings of the configuration file. Nothing in the service reads them after start-up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace corvane::config
