// Prints the CPU time of each process named by pid, one "pid nanoseconds" line each (see process_cpu.hpp).
//
//   proc_cpu PID...

#include <charconv>
#include <cstdio>
#include <string_view>

#include "process_cpu.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PID...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view text = argv[i];
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) {
      std::fprintf(stderr, "proc_cpu: not a process id: '%s'\n", argv[i]);
      return 2;
    }
    const auto used = corvane::load::ProcessCpuNs(pid);
    if (!used) {
      std::fprintf(stderr, "proc_cpu: %s\n", used.error().message().c_str());
      return 1;
    }
    std::printf("%d %lld\n", pid, static_cast<long long>(*used));
  }
  return 0;
}
