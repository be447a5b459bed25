#pragma once
// What corvane keeps free of its HTTP connections when the connection bound is derived from the process's
// limits: what scrapes need besides their connection, for a fixed number of scrapes at once. And the stack
// each connection's thread reserves, which the bound counts too.

#include <cstddef>

#include "lib/http/connection_bound.hpp"

namespace corvane::server {

// The stack reserved for each connection's thread. A connection runs its whole scrape on that thread:
// libvirt's client calls, the gather, the encoders and gzip, which touch under 20 KiB of stack at their
// deepest (a scrape of libvirtd answered in gzip or protocol buffers, measured). 512 KiB leaves ample room
// for paths the tests do not take: name resolution for a remote URI (glibc's DNS code puts 64 KiB
// buffers on the stack), libvirt's SSH and TLS transports. The default of 8 MiB let a few dozen idle
// connections use up an address-space limit.
inline constexpr std::size_t kConnectionStackBytes = 512 * 1024;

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
