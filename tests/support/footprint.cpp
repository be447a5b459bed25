/*
 * Reads a process's resources from /proc by counting directory entries and parsing its status
 * files. Errors do not throw: a process that is gone yields zeros. The values are snapshots of a
 * live process, which is why one function repeats the reading until it holds still.
 */
#include "support/footprint.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::testing {

namespace {

std::size_t Entries(pid_t pid, const char* what) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace

Footprint FootprintOf(pid_t pid) { return {Entries(pid, "fd"), Entries(pid, "task")}; }

std::size_t RunnableThreads(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    // A thread may end between the listing and this read; the line is then empty and not counted.
    std::getline(stat, line);
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const auto name_end = line.rfind(')');
    // In "7 (a) b) R 1" the last ')' is at 6, so the state is at 8.
    count += name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'R';
  }
  return count;
}

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    std::size_t kib = 0;
    // The kernel gives the value in kB: 2048 becomes 2097152 bytes.
    if (key == "VmRSS:" && status >> kib) return kib * 1024;
  }
  return 0;
}

Footprint SettledFootprint(pid_t pid) {
  Footprint value = FootprintOf(pid);
  for (int same = 0; same < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Footprint next = FootprintOf(pid);
    // A differing reading starts the count again, so the result takes at least four equal readings
    // over 150 ms.
    same = next.descriptors == value.descriptors && next.threads == value.threads ? same + 1 : 0;
    value = next;
  }
  return value;
}

}  // namespace corvane::testing
