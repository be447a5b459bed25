#pragma once
// The bound on open connections, derived once at start-up from what the process may still use: each
// connection holds a descriptor, a thread (a task) and that thread's stack (address space). What the
// server's owner needs besides the connections is its reserve, kept free of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

// What the process may use, and uses now; a limit is empty when there is none.
struct ProcessLimits {
  std::optional<std::uint64_t> open_files{};  // soft limit on descriptors
  std::uint64_t open_files_used = 0;          // descriptors open now
  std::optional<std::uint64_t> tasks_left{};  // threads that may still start: pids cgroups, threads-max, RLIMIT_NPROC
  std::optional<std::uint64_t> address_space{};  // soft limit, bytes
  std::uint64_t address_space_used = 0;          // bytes mapped now
  std::vector<std::string> unread{};             // what could not be read, and what was assumed instead
};

// What the owner of the server keeps free of connections, for its own use besides them.
struct Reserve {
  std::uint64_t descriptors = 0;
  std::uint64_t tasks = 0;
  std::uint64_t address_space = 0;  // bytes; at least this, or a quarter of the room left if that is more
};

// Connections closed to make room for new ones that may still hold what they held while their threads end:
// admission does not wait for them, so the server may hold this many beyond a bound of `connections`. A
// few percent of the bound, at least 8 (the ones closed in a burst before their threads get to run on a
// busy machine) and at most 64.
std::size_t ClosingMargin(std::size_t connections);

struct ConnectionBound {
  std::size_t connections = 0;  // 0: nothing limits the process, no bound
  std::string description;      // what each limit alone allows and the closing margin kept from it, for the log
};

// Pure arithmetic over `limits` less `reserve`, for connections whose threads each reserve `stack_bytes` of
// stack. What they allow is shared between the bound and its closing margin.
ConnectionBound DeriveConnectionBound(const ProcessLimits& limits, const Reserve& reserve, std::size_t stack_bytes);

// The readers of /proc text: empty when the text is not what the kernel writes there.
// The number of tasks on the machine, after the slash in the fourth field of /proc/loadavg ("0.1 0.2 0.3 2/517 9").
std::optional<std::uint64_t> ParseLoadavgTasks(std::string_view loadavg);
// The bytes mapped, from the "VmSize:" line of /proc/self/status ("VmSize:\t  123456 kB").
std::optional<std::uint64_t> ParseVmSizeBytes(std::string_view status);

// Reads this process's limits and use from the system.
ProcessLimits ReadProcessLimits();

// The bound for this process, from its limits now. Under an address-space limit every thread allocates
// from malloc's main arena from then on: each further arena reserves 64 MiB of address space, which would
// otherwise be taken from the room that the bound counts on.
ConnectionBound ConnectionBoundOfThisProcess(const Reserve& reserve, std::size_t stack_bytes);

}  // namespace corvane::http
