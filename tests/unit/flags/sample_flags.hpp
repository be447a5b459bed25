#pragma once
// A flag set of every kind the parser handles, shaped like the service's, with the variables it fills.
// The library's tests use it; the service's real declarations are tested in tests/unit/service_flags.

#include <cstdint>
#include <string>

#include "common/duration.hpp"
#include "lib/flags/flags.hpp"

namespace corvane::flags::testing {

struct SampleFlags {
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  std::string libvirt_uri;
  Duration rate_limit_interval{};
  std::int64_t rate_limit_size = 0;
  bool use_ratelimit = false;

  explicit SampleFlags(Parser& parser) {
    parser.Flag("scrape_uri", "Scrape URI").Short('s').StringVar(&scrape_uri);
    parser.Flag("insecure", "Ignore server certificate if using https, Default: false.").BoolVar(&insecure);
    parser.Flag("config", "Configuration file").Short('c').Default("/etc/ziv-exporter/corvane.yaml").StringVar(&config);
    parser.GetFlag("help")->Short('h');
    parser.Flag("libvirt.uri", "Libvirt Connection URI").Default("qemu:///system").StringVar(&libvirt_uri);
    parser.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&rate_limit_interval);
    parser.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&rate_limit_size);
    parser.Flag("use_ratelimit", "use rate limit").BoolVar(&use_ratelimit);
  }
  SampleFlags(const SampleFlags&) = delete;
  SampleFlags& operator=(const SampleFlags&) = delete;
};

}  // namespace corvane::flags::testing
