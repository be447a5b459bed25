#pragma once
// The CPU time of another process, to the nanosecond.

#include <sys/types.h>

#include <cstdint>

#include "common/error.hpp"

namespace corvane::load {

// User plus system time of every thread the process has run, ended ones included: the sum that
// /proc/<pid>/stat gives as utime + stime, without its 10 ms ticks.
Result<std::int64_t> ProcessCpuNs(pid_t pid);

}  // namespace corvane::load
