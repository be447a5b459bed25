/*
 * Reads a process's CPU clock through POSIX calls and returns it as one nanosecond count.
 */
#include "process_cpu.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace corvane::load {

Result<std::int64_t> ProcessCpuNs(pid_t pid) {
  clockid_t clock{};
  // This call returns its error number, while clock_gettime below sets errno, hence the two
  // strerror arguments.
  if (const int error = clock_getcpuclockid(pid, &clock); error != 0) {
    return Error("no CPU clock for pid " + std::to_string(pid) + ": " + std::strerror(error));
  }
  timespec used{};
  if (clock_gettime(clock, &used) != 0) {
    return Error("cannot read the CPU clock of pid " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000LL + used.tv_nsec;
}

}  // namespace corvane::load
