#pragma once
// Waiting for a condition in tests: poll it instead of sleeping for a fixed time.

#include <chrono>
#include <thread>

namespace corvane::testing {

// Polls `done` every `interval` until it holds or `timeout` passes; true when it held.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace corvane::testing
