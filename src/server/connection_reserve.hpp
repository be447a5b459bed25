#pragma once
// What corvane keeps free of its HTTP connections when the connection bound is derived from the process's
// limits: what scrapes need besides their connection, for a fixed number of scrapes at once, and every
// thread the process may start besides the connections' own, as the modules that start them declare. And
// the stack each connection's thread reserves, which the bound counts too.

#include <cstddef>
#include <vector>

#include "common/bounded_worker.hpp"
#include "lib/http/connection_bound.hpp"

namespace corvane::server {

// A connection runs its whole scrape on its thread: libvirt's client calls, the gather, the encoders and
// gzip, which touch under 20 KiB of stack at their deepest (a scrape of libvirtd answered in gzip or
// protocol buffers, measured). The default of 8 MiB let a few dozen idle connections use up an
// address-space limit.
inline constexpr std::size_t kConnectionStackBytes = kLibvirtCallStackBytes;

// The thread that serves the HTTP listener, started by the run sequence.
inline constexpr ThreadKind kServingThread{"serving", 1, kDefaultThreadStackBytes};

// Every thread kind the process may start besides its connections: the other modules' `modules`, the
// serving thread and the signal watcher, the rate limiter's refill thread when `rate_limited`, the web
// configuration's reloader when `web_config`.
std::vector<ThreadKind> ThreadsBesidesConnections(std::vector<ThreadKind> modules, bool rate_limited, bool web_config);

// The reserve for a process that may run `threads` besides its connections: their tasks and stacks on top
// of what scrapes use.
http::Reserve DeriveConnectionReserve(const std::vector<ThreadKind>& threads);

}  // namespace corvane::server
