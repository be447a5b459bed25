#pragma once
// The run sequence of the program, called by main: not the module in the folder src/exporter/, which holds
// the configuration file's common part, the `config` flag and the collector registry.

#include <string>

#include "common/error.hpp"

namespace corvane {

// The whole life of the service: bootstrap logging, set-up, serving until a signal or a listener failure,
// graceful shutdown. Returns the error that ended serving, if any.
MaybeError Run(const std::string& name, const std::string& version);

// Whether Run returned while requests cut off by the shutdown deadline still run on their threads.
bool ShutdownLeftRequestsRunning();

}  // namespace corvane
