/*
 * Turns the text of /proc and the descriptor limit into the process metric families. The boot time
 * is read once, at construction, because the kernel gives the process's start in ticks after boot;
 * each Collect then takes a fresh reading through ReadProcessStats and sends it on. Errors travel
 * up as Results and are logged by ProcessSource: a failed reading costs that scrape all these
 * families, a failed boot time only the start time.
 */
#include "metrics/self/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

// Reads errno when called, so it must run before any other call that can overwrite the failed
// call's errno.
Error SystemError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// A small file of /proc, read whole with one descriptor and no stream.
Result<std::string> ReadProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError(path);
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative count a failure. A short read is neither, so the
    // loop goes on until one of them comes.
    if (got <= 0) {
      // close may change errno, which SystemError reads below.
      const int saved = errno;
      ::close(fd);
      if (got < 0) {
        errno = saved;
        return SystemError(path);
      }
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// The whitespace-separated fields of /proc/self/stat after the command name, which may hold spaces and
// parentheses itself: field 3 (state) comes first.
std::vector<std::string_view> StatFieldsFromState(std::string_view stat) {
  // The fields are views into `stat`, so its text must outlive them. Text without a ')' gives no
  // fields, which ReadProcessStats reports as an unexpected format.
  std::vector<std::string_view> fields;
  // The last ')' ends the name, whatever the name holds: "7 (a) b) S 1" gives "S" and "1".
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    // The last field may have no blank after it; `end` is then npos, which remove_prefix must not
    // be given.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

std::optional<double> Number(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be one unsigned number: "", "-1", "12kB" and a value out of range all
  // give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

// Entries of an open /proc/self/fd, read in bulk without opening any; "." and ".." left out.
Result<std::uint64_t> CountDirectoryEntries(int dir) {
  std::uint64_t count = 0;
  // The records are read in place and hold 64-bit fields, hence the alignment.
  alignas(8) std::array<char, 32768> buffer{};
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer.data(), buffer.size());
    if (got < 0) return SystemError("/proc/self/fd");
    if (got == 0) return count;
    // One call returns many records of differing lengths, so each record's own length leads to the
    // next.
    for (long offset = 0; offset < got;) {
      // The kernel's records have the layout of dirent64.
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);  // NOLINT(*-reinterpret-cast)
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
      offset += entry->d_reclen;
    }
  }
}

}  // namespace

Result<std::uint64_t> CountOpenDescriptors() {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) != 0) return SystemError("/proc/self/fd");
  // stat opens no descriptor, so this size needs no correction. A size of 0 means that the kernel
  // does not report the count here, and the entries are counted instead.
  if (st.st_size > 0) return static_cast<std::uint64_t>(st.st_size);
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return SystemError("/proc/self/fd");
  auto count = CountDirectoryEntries(dir);
  ::close(dir);
  if (!count) return count.error();
  return *count - 1;  // the directory's own descriptor
}

Result<double> ReadBootTime() {
  auto text = ReadProcFile("/proc/stat");
  if (!text) return text.error();
  // The leading newline ties the match to the start of a line; the pattern is 7 characters long,
  // so the number starts at `at` + 7.
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return Error("/proc/stat: no btime line");
  const auto start = at + 7;
  const auto end = text->find('\n', start);
  // Should the line end without a newline, `end` is npos and substr stops at the end of the text.
  auto value = Number(std::string_view(*text).substr(start, end - start));
  if (!value) return Error("/proc/stat: btime is not a number");
  return *value;
}

Result<ProcessStats> ReadProcessStats(double boot_time) {
  auto text = ReadProcFile("/proc/self/stat");
  if (!text) return text.error();
  // Field n of proc(5) is fields[n - 3].
  const auto fields = StatFieldsFromState(*text);
  // `n` must be at least 3, as the subtraction is unsigned. field(14) is fields[11]; a line too
  // short for it gives none.
  auto field = [&](std::size_t n) { return fields.size() > n - 3 ? Number(fields[n - 3]) : std::nullopt; };
  const auto utime = field(14);
  const auto stime = field(15);
  const auto threads = field(20);
  const auto starttime = field(22);
  const auto vsize = field(23);
  const auto rss = field(24);
  if (!utime || !stime || !threads || !starttime || !vsize || !rss) return Error("/proc/self/stat: unexpected format");
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // ReadProcFile has closed its descriptor by now, so the count does not include it.
  auto fds = CountOpenDescriptors();
  if (!fds) return fds.error();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SystemError("getrlimit");

  // The kernel gives times in ticks and resident memory in pages, but virtual memory in bytes. At
  // 100 ticks a second, utime 250 and stime 50 make 3 seconds, and starttime 12000 is 120 seconds
  // after boot.
  return ProcessStats{
      .cpu_seconds = (*utime + *stime) / ticks,
      .resident_bytes = *rss * page,
      .virtual_bytes = *vsize,
      .start_time_seconds = boot_time + *starttime / ticks,
      .threads = *threads,
      .open_fds = static_cast<double>(*fds),
      .max_fds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur),
  };
}

ProcessSource::ProcessSource()
    : cpu_("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, expo::Kind::kCounter),
      resident_("process_resident_memory_bytes", "Resident memory size in bytes.", {}),
      virtual_("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}),
      open_fds_("process_open_fds", "Number of open file descriptors.", {}),
      max_fds_("process_max_fds", "Maximum number of open file descriptors.", {}),
      start_time_("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}),
      threads_("process_threads", "Number of OS threads in the process.", {}) {
  if (auto boot = ReadBootTime()) {
    boot_time_ = *boot;
  } else {
    logger::Errorf("Failed to read the boot time: {}", boot.error());
  }
}

void ProcessSource::Collect(expo::SampleSink& sink) const {
  // The 0 only lets the reading go on without a boot time; the start time computed from it is not
  // sent.
  auto stats = ReadProcessStats(boot_time_.value_or(0));
  if (!stats) {
    logger::Errorf("Failed to read process statistics: {}", stats.error());
    return;
  }
  cpu_.collect(sink, {}, stats->cpu_seconds);
  resident_.collect(sink, {}, stats->resident_bytes);
  virtual_.collect(sink, {}, stats->virtual_bytes);
  open_fds_.collect(sink, {}, stats->open_fds);
  max_fds_.collect(sink, {}, stats->max_fds);
  if (boot_time_) start_time_.collect(sink, {}, stats->start_time_seconds);
  threads_.collect(sink, {}, stats->threads);
}

}  // namespace corvane::metrics
