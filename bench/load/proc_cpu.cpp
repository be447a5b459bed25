// Prints the CPU time (user + system, every thread that ever ran, to the nanosecond) of each process
// named by pid, one "pid nanoseconds" line each: the figure of /proc/<pid>/stat without its 10 ms ticks,
// so that short benchmark rounds still measure a cost per scrape.
//
//   proc_cpu PID...

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PID...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view text = argv[i];
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    clockid_t clock{};
    timespec used{};
    if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) {
      std::fprintf(stderr, "proc_cpu: not a process id: '%s'\n", argv[i]);
      return 2;
    }
    const int error = clock_getcpuclockid(pid, &clock);
    if (error != 0 || clock_gettime(clock, &used) != 0) {
      std::fprintf(stderr, "proc_cpu: no CPU clock for pid %d: %s\n", pid, std::strerror(error != 0 ? error : errno));
      return 1;
    }
    std::printf("%d %lld\n", pid, static_cast<long long>(used.tv_sec) * 1'000'000'000LL + used.tv_nsec);
  }
  return 0;
}
