#include "server/init.hpp"

#include "server/ratelimit_middleware.hpp"

namespace corvane::server {

void Init() { DeclareRateLimitFlags(); }

}  // namespace corvane::server
