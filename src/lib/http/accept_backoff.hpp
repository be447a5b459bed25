#pragma once
// The pause before the listener accepts again after a failure: 5 ms, doubling up to 1 s, and back to the
// start after a connection was accepted. The listener neither spins on a lasting failure (no descriptors
// left) nor gives up on it.

#include <algorithm>
#include <chrono>

namespace corvane::http {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // The pause after one more failure in a row.
  std::chrono::milliseconds Next() noexcept {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
    return delay_;
  }
  void Reset() noexcept { delay_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace corvane::http
