// A stand-in program for the tests: the sample flag set, shaped like the service's, on the process-wide
// parser; after a good parse it prints the values it got.
#include <fmt/format.h>

#include "sample_flags.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  flags::testing::SampleFlags values(flags::CommandLine());
  flags::SetProcessArguments(argc, argv);
  flags::ParseOrExit();
  fmt::print("scrape_uri={} insecure={} config={} libvirt.uri={} interval={} size={} use_ratelimit={}\n",
             values.scrape_uri, values.insecure, values.config, values.libvirt_uri,
             FormatDuration(values.rate_limit_interval), values.rate_limit_size, values.use_ratelimit);
}
