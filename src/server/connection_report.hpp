#pragma once
// What the log says about the HTTP layer's connections. Refused and evicted connections and failed accepts
// come in bursts under a flood: they share one limit of one error line a second, and each line counts
// what happened since the line before, so that no burst goes unnoticed and none fills the log. Reads and
// writes that failed for another reason than the client going away go to the debug level, one line each.
// A handler that threw is an error line of its own, naming the request's path and what was thrown.
// The bound itself is stated once, at debug level, when it first closes or refuses a connection: a service
// that never reaches it logs nothing about it.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/http/connection_bound.hpp"
#include "lib/http/events.hpp"

namespace corvane::server {

class ConnectionReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  explicit ConnectionReport(http::ConnectionBound bound) : bound_(std::move(bound)) {}

  // Logs `event` as the HTTP layer's event callback.
  void operator()(const http::ConnectionEvent& event);

  // The error line for a refusal, eviction or failed accept at `now`, or none while the last line is less
  // than kInterval old; the event is counted either way.
  std::optional<std::string> Line(const http::ConnectionEvent& event, Clock::time_point now);

  // The debug line that states the bound, for the first refusal or eviction only; none afterwards.
  std::optional<std::string> BoundLine(const http::ConnectionEvent& event);

 private:
  const http::ConnectionBound bound_;
  std::once_flag bound_stated_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_line_;
  std::size_t refused_ = 0;
  std::size_t evicted_ = 0;
  std::size_t accept_failed_ = 0;
};

}  // namespace corvane::server
