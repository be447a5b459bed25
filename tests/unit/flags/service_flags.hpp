/*
 * Building the struct declares the flags and gives the parser the addresses of the members, so the
 * values are ready after a successful parse and the object must stay in place while the parser is
 * used.
 */
#pragma once
// The service's flag set, declared on a parser of the test's own, with the variables it fills.

#include <cstdint>
#include <string>

#include "common/duration.hpp"
#include "lib/flags/flags.hpp"

namespace corvane::flags::testing {

struct ServiceFlags {
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  std::string libvirt_uri;
  Duration rate_limit_interval{};
  std::int64_t rate_limit_size = 0;
  bool use_ratelimit = false;

  explicit ServiceFlags(Parser& parser) {
    parser.Flag("scrape_uri", "Scrape URI").Short('s').StringVar(&scrape_uri);
    parser.Flag("insecure", "Ignore server certificate if using https, Default: false.").BoolVar(&insecure);
    parser.Flag("config", "Configuration file").Short('c').Default("/etc/ziv-exporter/corvane.yaml").StringVar(&config);
    // The parser brings its own help flag, so this just adds a short letter to it.
    parser.GetFlag("help")->Short('h');
    parser.Flag("libvirt.uri", "Libvirt Connection URI").Default("qemu:///system").StringVar(&libvirt_uri);
    parser.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&rate_limit_interval);
    parser.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&rate_limit_size);
    parser.Flag("use_ratelimit", "use rate limit").BoolVar(&use_ratelimit);
  }
  // A copy would not be filled: the parser keeps writing to the members of the original.
  ServiceFlags(const ServiceFlags&) = delete;
  ServiceFlags& operator=(const ServiceFlags&) = delete;
};

}  // namespace corvane::flags::testing
