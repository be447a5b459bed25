/*
 * Works out how many connections the process can hold. ReadProcessLimits collects limits and
 * present use from getrlimit, /proc and the pids cgroups; DeriveConnectionBound takes the reserve
 * off, turns each limit into a number of connections and keeps the smallest. An empty optional
 * means no limit throughout, which is also how most failed reads come out. Some failed reads leave
 * a note in unread, which ends up in the description.
 */
#include "lib/http/connection_bound.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "common/text.hpp"

namespace corvane::http {
namespace {

// What one connection takes of the address space: its stack, the guard page below it, and its buffers.
std::uint64_t ConnectionAddressSpace(std::size_t stack_bytes) { return stack_bytes + 4096 + 60 * 1024; }

// Compares before subtracting, since an unsigned difference would wrap: limit 100, used 90 and
// spare 20 leave 0.
std::uint64_t Left(std::uint64_t limit, std::uint64_t used, std::uint64_t spare) {
  return limit > used + spare ? limit - used - spare : 0;
}

std::string Allowed(const std::optional<std::uint64_t>& allowed) {
  return allowed ? std::to_string(*allowed) : "unlimited";
}

// A failed getrlimit counts as no limit, the same as RLIM_INFINITY.
std::optional<std::uint64_t> SoftLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

std::optional<std::uint64_t> ReadNumber(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value)) return std::nullopt;  // also "max": no limit
  return value;
}

// An empty side gives way to the other, so the result is empty when neither side has a limit.
std::optional<std::uint64_t> Min(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Tasks left under the pids cgroup of this process and every cgroup above it (version 1 or 2).
std::optional<std::uint64_t> PidsCgroupLeft() {
  std::ifstream file("/proc/self/cgroup");
  std::optional<std::filesystem::path> directory;
  for (std::string line; std::getline(file, line);) {
    // A line reads "id:controllers:path". The version 2 line "0::/a/b" has no controllers and the
    // path "/a/b".
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // A version 1 pids line wins wherever it stands; the version 2 path is taken when none has
    // been found yet and it has a pids.max.
    if (controllers == "pids")
      directory = "/sys/fs/cgroup/pids" + path;
    else if (controllers.empty() && !directory && std::filesystem::exists("/sys/fs/cgroup" + path + "/pids.max")) {
      directory = "/sys/fs/cgroup" + path;
    }
  }
  std::optional<std::uint64_t> left;
  // A cgroup's limit covers everything below it, so the tightest level decides: 100 less 30 in
  // /a/b and 120 less 90 in /a leave 30. The walk ends at the first directory without pids.max.
  for (; directory && std::filesystem::exists(*directory / "pids.max"); directory = directory->parent_path()) {
    const auto max = ReadNumber(*directory / "pids.max");
    const auto current = ReadNumber(*directory / "pids.current");
    if (max) left = Min(left, Left(*max, current.value_or(0), 0));
    // The parent of the root path is the root itself, which would otherwise keep the loop going.
    if (directory->parent_path() == *directory) break;
  }
  return left;
}

// Reads to the end of the stream, as /proc files report no useful size. A file that cannot be
// opened gives empty text, which the parsers below turn into an empty result.
std::string ReadText(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The whole trimmed text must be one number; a sign, trailing characters or overflow give an empty
// result.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  text = Trim(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Threads the kernel will still create for anyone: threads-max less every task on the machine now.
std::optional<std::uint64_t> KernelTasksLeft(std::vector<std::string>& unread) {
  const auto max = ReadNumber("/proc/sys/kernel/threads-max");
  if (!max) return std::nullopt;
  const auto tasks = ParseLoadavgTasks(ReadText("/proc/loadavg"));
  if (!tasks) {
    unread.emplace_back("no task count in /proc/loadavg: threads-max taken whole");
    return max;
  }
  return Left(*max, *tasks, 0);
}

// The error_code overloads keep a missing or vanishing directory from throwing; the count then
// stands at what was seen so far.
std::size_t Count(const char* directory) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

std::optional<std::uint64_t> ParseLoadavgTasks(std::string_view loadavg) {
  std::istringstream fields{std::string(loadavg)};
  std::string load1, load5, load15, running;
  // Split as text, because the fourth field is two numbers joined by a slash.
  if (!(fields >> load1 >> load5 >> load15 >> running)) return std::nullopt;
  const auto slash = running.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return ParseUnsigned(std::string_view(running).substr(slash + 1));
}

std::optional<std::uint64_t> ParseVmSizeBytes(std::string_view status) {
  constexpr std::string_view kKey = "VmSize:";
  constexpr std::string_view kUnit = "kB";
  for (std::size_t at = 0; at < status.size();) {
    // The last line may lack a newline; find then gives npos, and the minimum turns it into the
    // end of the text.
    const auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line = Trim(line.substr(kKey.size()));
    if (!line.ends_with(kUnit)) return std::nullopt;
    const auto kib = ParseUnsigned(line.substr(0, line.size() - kUnit.size()));
    // Checked before the multiplication by 1024, which could otherwise wrap to a small size.
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

// About 4 percent within fixed ends: 100 connections give 8, 1000 give 40 and 2000 give 64.
std::size_t ClosingMargin(std::size_t connections) { return std::clamp<std::size_t>(connections / 25, 8, 64); }

ConnectionBound DeriveConnectionBound(const ProcessLimits& limits, const Reserve& reserve, std::size_t stack_bytes) {
  std::optional<std::uint64_t> by_files;
  std::optional<std::uint64_t> by_tasks;
  std::optional<std::uint64_t> by_memory;
  if (limits.open_files) by_files = Left(*limits.open_files, limits.open_files_used, reserve.descriptors);
  if (limits.tasks_left) by_tasks = Left(*limits.tasks_left, 0, reserve.tasks);
  if (limits.address_space) {
    const std::uint64_t room = Left(*limits.address_space, limits.address_space_used, 0);
    // With 1 GiB of room and a smaller reserve, a quarter is held back. The other 768 MiB, at 320
    // KiB for each connection with a 256 KiB stack, allow 2457.
    by_memory = Left(room, 0, std::max(reserve.address_space, room / 4)) / ConnectionAddressSpace(stack_bytes);
  }
  const auto allowed = Min(Min(by_files, by_tasks), by_memory);
  ConnectionBound result;
  result.description = fmt::format("open files allow {}, tasks {}, address space {}", Allowed(by_files),
                                   Allowed(by_tasks), Allowed(by_memory));
  if (allowed) {
    // The margin of a bound is never more than the margin of what the limits allow, so the two fit within it.
    const std::size_t margin = ClosingMargin(static_cast<std::size_t>(*allowed));
    // If 1000 are allowed, the margin is 40 and the bound 960. The result is raised to at least 1
    // because 0 would mean no bound.
    result.connections = static_cast<std::size_t>(std::max<std::uint64_t>(Left(*allowed, 0, margin), 1));
    result.description += fmt::format(", less {} for closed connections still ending", margin);
  }
  if (!limits.unread.empty()) result.description += fmt::format(" ({})", fmt::join(limits.unread, "; "));
  return result;
}

ProcessLimits ReadProcessLimits() {
  ProcessLimits limits;
  limits.open_files = SoftLimit(RLIMIT_NOFILE);
  limits.open_files_used = Count("/proc/self/fd");
  limits.tasks_left = Min(PidsCgroupLeft(), KernelTasksLeft(limits.unread));
  // Root is left out because the kernel does not normally hold it to RLIMIT_NPROC.
  if (const auto nproc = SoftLimit(RLIMIT_NPROC); nproc && ::geteuid() != 0) {
    // Counts every task of the user; this process's own are the ones known here.
    limits.tasks_left = Min(limits.tasks_left, Left(*nproc, Count("/proc/self/task"), 0));
  }
  limits.address_space = SoftLimit(RLIMIT_AS);
  // VmSize is the total virtual size, the quantity that RLIMIT_AS limits. Failing to read it is
  // noted just when such a limit exists, as the use does not matter otherwise.
  if (const auto mapped = ParseVmSizeBytes(ReadText("/proc/self/status"))) {
    limits.address_space_used = *mapped;
  } else if (limits.address_space) {
    limits.unread.emplace_back("no VmSize in /proc/self/status: address space taken as unused");
  }
  return limits;
}

ConnectionBound ConnectionBoundOfThisProcess(const Reserve& reserve, std::size_t stack_bytes) {
  const ProcessLimits limits = ReadProcessLimits();
  // The setting holds for the whole process and makes threads share one arena, so without an
  // address-space limit malloc is left as it is.
  if (limits.address_space) mallopt(M_ARENA_MAX, 1);
  return DeriveConnectionBound(limits, reserve, stack_bytes);
}

}  // namespace corvane::http
