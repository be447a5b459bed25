#pragma once
// Module exporter: the `config` flag, the short form of --help and the process-wide collector registry.

#include <string>

namespace corvane::flags {
class Parser;
}  // namespace corvane::flags

namespace corvane::exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/ziv-exporter/corvane.yaml";

// Declares --config (-c) on `parser`, its value going to ConfigPathFlag(), and gives --help its short form -h.
void DeclareFlags(flags::Parser& parser);

// Declares this module's flags on the process-wide parser and creates the process-wide Registry. Called
// once, after module config and before module metrics.
void Init();

// The value of --config after the parse step.
const std::string& ConfigPathFlag();

}  // namespace corvane::exporter
