#pragma once
// A thread with a stack of a chosen size, whose start reports failure as a value instead of throwing.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

// How the error of a thread that could not start begins; the system's reason follows.
inline constexpr std::string_view kCannotStartThread = "cannot start a thread: ";

class StackThread {
 public:
  StackThread() = default;
  // Runs `body` on a new thread whose stack reserves `stack_bytes`. `body` must not throw. When the system
  // has no thread to give (address space, descriptor or task limits), returns the reason and runs nothing.
  static Result<StackThread> Start(std::size_t stack_bytes, std::function<void()> body);

  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();  // joins a thread that was neither joined nor detached

  [[nodiscard]] bool joinable() const noexcept { return handle_.has_value(); }
  void join();
  // Joins the thread if it has ended; false, without waiting, while it runs.
  bool TryJoin();
  void detach();

 private:
  explicit StackThread(pthread_t handle) : handle_(handle) {}
  std::optional<pthread_t> handle_;
};

// The calling thread's stack, for giving back pages that a deep call touched once it has returned.
class StackPages {
 public:
  // Reads the bounds of the calling thread's stack; on a thread started by StackThread only.
  StackPages() noexcept;

  // Returns to the system the pages below the caller's frame, less a margin, which are unused until a
  // later call goes that deep again; they come back as zeroed pages when it does. Call it on the thread
  // whose stack this is.
  void ReleaseBelowCaller() const noexcept;

 private:
  std::uintptr_t low_ = 0;  // lowest address of the stack; 0 when unknown
};

}  // namespace corvane
