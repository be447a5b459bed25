#pragma once
// Module metrics: the libvirt.uri flag, the `libvirt` setting and the two metric sources.

#include "config/settings.hpp"

namespace corvane::flags {
class Parser;
}  // namespace corvane::flags

namespace corvane::metrics {

inline constexpr const char* kDefaultLibvirtUri = "qemu:///system";

// Declares --libvirt.uri on `parser`; the hypervisor collector connects to its value.
void DeclareFlags(flags::Parser& parser);

// Declares this module's flags on the process-wide parser, silences libvirt's own error printing, and registers the
// hypervisor collector and then the status source with the process-wide registry. Called once, after module exporter.
void Init();

// Makes the hypervisor collector's statistics call and families follow the configuration file's `libvirt`
// setting, and logs the effective setting at info level when the mapping was given. Called once at
// start-up, after the configuration file is read and before the first scrape.
void ApplyLibvirtSettings(const config::LibvirtSettings& settings);

// Adds the families of corvane's own health that this module knows: how each scrape's libvirt work went
// (see LibvirtHealth) and the process families. Called at most once at start-up, before the first scrape.
void EnableSelfMetrics();

}  // namespace corvane::metrics
