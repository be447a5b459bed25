#pragma once
// What a process holds that a misbehaving client could leak: open descriptors and threads; and its
// resident memory.

#include <sys/types.h>

#include <cstddef>

namespace corvane::testing {

struct Footprint {
  std::size_t descriptors = 0;
  std::size_t threads = 0;

  [[nodiscard]] bool Within(const Footprint& limit) const {
    return descriptors <= limit.descriptors && threads <= limit.threads;
  }
};

// The process's descriptors and threads now, from /proc.
Footprint FootprintOf(pid_t pid);

// The process's threads that run or wait for a processor now ('R' in /proc).
std::size_t RunnableThreads(pid_t pid);

// The process's resident memory now (VmRSS), in bytes; 0 when it cannot be read.
std::size_t ResidentBytes(pid_t pid);

// A footprint that no longer changes: the same reading three times in a row, 50 ms apart.
Footprint SettledFootprint(pid_t pid);

}  // namespace corvane::testing
