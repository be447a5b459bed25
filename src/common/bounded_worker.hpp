#pragma once
// The one way corvane starts a detached thread: a bounded number of them per kind, each with a small stack
// of its own, each body run under one catch. A detached thread that let an exception escape (no memory on
// the way) would end the process; here the body fails, its place is free again and the process goes on.
//
// Bodies hold by shared ownership all they use: a detached thread may outlive whoever started it.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A kind of detached thread: what it is for, how many may run at once and the stack each one reserves.
// The connection reserve counts every kind the process may start.
struct ThreadKind {
  std::string_view name;
  int threads = 0;
  std::size_t stack_bytes = 0;
};

// The stack of a thread started without a size (std::thread): glibc's default follows the stack limit, 8 MiB
// on Debian.
inline constexpr std::size_t kDefaultThreadStackBytes = 8 * 1024 * 1024;

// Stack enough for libvirt's client calls, which touch a few KiB at their deepest, and for what the tests do
// not take: name resolution for a remote URI (glibc's DNS code puts 64 KiB buffers on the stack), libvirt's
// SSH and TLS transports. The default of 8 MiB would take a large share of an address-space limit.
inline constexpr std::size_t kLibvirtCallStackBytes = 512 * 1024;

// Why a body was not started.
struct WorkerRefusal {
  bool full = false;   // every place is taken
  std::string reason;  // otherwise: why no thread could start, in the system's words ("std::bad_alloc": no memory)
};

// Starts bodies of one kind on detached threads. Safe for concurrent use.
class BoundedWorker {
 public:
  explicit BoundedWorker(ThreadKind kind);

  // Runs `body` on a thread of its own when fewer than `kind.threads` run. What `body` throws is caught on that
  // thread; then, once the place is free again, `then` is called with it (null: `body` returned). What `then`
  // throws is dropped: the owner of what it delivers to must cope with a delivery that never came. Refused
  // (every place taken, no thread or no memory to start one): nothing runs, and both callables are released
  // on the calling thread. Never throws.
  [[nodiscard]] std::optional<WorkerRefusal> Start(std::function<void()> body,
                                                   std::function<void(std::exception_ptr)> then = {}) const;

  // Threads started and not ended yet.
  [[nodiscard]] int Running() const noexcept;

  [[nodiscard]] const ThreadKind& kind() const noexcept { return kind_; }

 private:
  ThreadKind kind_;
  // Shared with the threads, which may outlive this object.
  std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace corvane
