#pragma once
// What a component reported through a callback, as its owner would receive it on any thread: kept in
// order, counted, and waited for.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::testing {

template <typename Event>
class Recorder {
 public:
  void Add(Event event) {
    const std::lock_guard lock(mu_);
    seen_.push_back(std::move(event));
    cv_.notify_all();
  }

  // Waits until `count` events in all were recorded; false when `timeout` passed first.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
  }

  // Waits until `count` events that satisfy `match` were recorded.
  template <typename Match>
  bool WaitFor(Match match, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(match) >= count; });
  }

  template <typename Match>
  std::size_t Count(Match match) {
    const std::lock_guard lock(mu_);
    return CountLocked(match);
  }

  std::vector<Event> Seen() {
    const std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  template <typename Match>
  std::size_t CountLocked(Match& match) const {
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), match));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> seen_;
};

}  // namespace corvane::testing
