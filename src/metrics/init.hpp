#pragma once
// Module metrics: the libvirt.uri flag and the two metric sources.

namespace corvane::metrics {

inline constexpr const char* kDefaultLibvirtUri = "qemu:///system";

// Declares --libvirt.uri, silences libvirt's own error printing, and registers the hypervisor collector and
// then the status source with the process-wide registry. Called once, after module exporter.
void Init();

}  // namespace corvane::metrics
