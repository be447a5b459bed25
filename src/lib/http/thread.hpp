#pragma once
// A thread with a stack of a chosen size, whose start reports failure as a value instead of throwing.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "common/error.hpp"

namespace corvane::http {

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
  void detach();

 private:
  explicit StackThread(pthread_t handle) : handle_(handle) {}
  std::optional<pthread_t> handle_;
};

}  // namespace corvane::http
