#pragma once
// Module metrics: the libvirt.uri flag, the `libvirt` setting, the hypervisor collector and the status
// source, and the switch of corvane's own health.

#include <memory>
#include <vector>

#include "common/bounded_worker.hpp"
#include "config/settings.hpp"
#include "exporter/registry.hpp"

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

// Turns on corvane's own health: registers `http_side` (the HTTP server's families) and the process
// families, and makes each scrape send how its libvirt work went (see LibvirtHealth). The one switch of the
// self metrics: called at most once at start-up, before the first scrape.
void EnableSelfMetrics(std::shared_ptr<const exporter::Metric> http_side);

// Every kind of thread this module may start, whatever the `libvirt` setting turns on: the connection bound
// that counts them is derived before the setting is read.
std::vector<ThreadKind> ThreadKinds();

}  // namespace corvane::metrics
