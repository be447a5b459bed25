#pragma once
// Switches the process-wide logger from standard error to the rotating log file.

#include "common/error.hpp"
#include "logger/config.hpp"

namespace corvane::logger {

// Parses `config.MaxSize`, builds the rotating writer for `config.LogPath` (creating its directory when
// missing) and installs it with `config.Level`. On a size that does not parse, logs
// "Parsing log size failed: <error>" at error level and returns that error, leaving the logger and the
// file system as they were. A size of 2^63 bytes or more means no size limit.
MaybeError SetupLog(const Config& config);

}  // namespace corvane::logger
