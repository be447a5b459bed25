#pragma once
// What corvane keeps free of its HTTP connections when the connection bound is derived from the process's
// limits: what scrapes need besides their connection, for a fixed number of scrapes at once.

#include "lib/http/connection_bound.hpp"

namespace corvane::server {

inline constexpr http::Reserve kConnectionReserve{
    // The libvirt connections of scrapes running at once (a socket and a wake-up pipe each, so room for
    // about twenty at once), the log file and its successor while it rotates, and a margin for libraries.
    // More scrapes at once than that, under a limit the bound has reached, find libvirt's connection
    // failing and answer with the status sample alone until descriptors are free again.
    .descriptors = 64,
    // Workers of scrapes with a deadline, the signal watcher, the rate limiter's refill thread, and a margin.
    .tasks = 32,
    // The heap that scrapes use (expositions, gzip streams, libvirt's buffers) and the stacks of scrape
    // workers.
    .address_space = 64ULL << 20,
};

}  // namespace corvane::server
