/*
 * Adds the rate-limit flags to the process-wide parser, before parsing.
 */
#include "server/init.hpp"

#include "lib/flags/flags.hpp"
#include "server/ratelimit_middleware.hpp"

namespace corvane::server {

void Init() { DeclareRateLimitFlags(flags::CommandLine()); }

}  // namespace corvane::server
