#pragma once
// The service's usage text at 80 columns: what --help prints after the program's own lines, checked
// against the modules' real flag declarations and against the built binary.

#include <string_view>

namespace corvane::testing {

// The two long flag columns keep the two blanks that would separate them from their help text.
inline constexpr std::string_view kServiceUsageAt80 =
    "usage: corvane [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/ziv-exporter/corvane.yaml\"  \n"
    "                                Configuration file\n"
    "      --libvirt.uri=\"qemu:///system\"  \n"
    "                                Libvirt Connection URI\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

}  // namespace corvane::testing
