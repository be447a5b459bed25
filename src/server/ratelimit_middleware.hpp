#pragma once
// The rate-limit flags and the middleware that puts the token bucket in front of the metrics path.

#include <cstdint>
#include <memory>

#include "common/duration.hpp"
#include "ratelimit/ratelimit.hpp"
#include "server/request.hpp"

namespace corvane::flags {
class Parser;
}  // namespace corvane::flags

namespace corvane::server {

struct RateLimitFlags {
  Duration interval{0};
  std::int64_t size = 0;
  bool enabled = false;
};

// Declares --rate_limit_interval, --rate_limit_size and --use_ratelimit on `parser`; their values go to
// RateLimitFlagValues(). Module server's initialisation declares them on the process-wide parser.
void DeclareRateLimitFlags(flags::Parser& parser);

// The values of the rate-limit flags after the parse step.
const RateLimitFlags& RateLimitFlagValues();

// Builds the middleware around `limiter`: a request that finds the bucket empty is refused with 429
// "rate limited". Without a limiter (its creation failed, and that was logged) every request passes.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace corvane::server
