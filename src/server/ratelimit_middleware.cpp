/*
 * Stores the rate-limit flags in one file-wide struct and builds the request filter that asks the
 * token bucket. Parsing must come before RateLimitFlagValues() is read or Ratelimit() logs the
 * settings.
 */
#include "server/ratelimit_middleware.hpp"

#include "lib/flags/flags.hpp"
#include "logger/logger.hpp"

namespace corvane::server {
namespace {
RateLimitFlags g_flags;  // filled by the parse step, read once during set-up
}  // namespace

void DeclareRateLimitFlags(flags::Parser& parser) {
  parser.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(&g_flags.interval);
  parser.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(&g_flags.size);
  parser.Flag("use_ratelimit", "use rate limit").BoolVar(&g_flags.enabled);
}

const RateLimitFlags& RateLimitFlagValues() { return g_flags; }

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::Infof("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 FormatDuration(g_flags.interval), g_flags.size);
  // The closure shares ownership of the limiter, so it lives as long as the middleware does.
  return [limiter = std::move(limiter)](Request& request) {
    if (!limiter || limiter->Get()) return;
    // Set before Fail(), which copies this text into the body.
    request.Error = corvane::Error(std::string(ratelimit::kRateLimited));
    request.Fail(429);
  };
}

}  // namespace corvane::server
