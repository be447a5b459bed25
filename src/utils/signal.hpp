#pragma once
// Shutdown on SIGINT or SIGTERM.

#include <functional>
#include <thread>

#include "common/bounded_worker.hpp"

namespace corvane::utils {

// Installs handling of SIGINT and SIGTERM (from then on neither ends the process by its default action) and,
// on a thread of its own, waits for the first of them: logs "service received signal: <name>", runs `on_signal`
// once and stops waiting. Later signals are ignored. The destructor stops the wait if no signal came.
class SignalWatcher {
 public:
  static constexpr ThreadKind kThread{"signal watcher", 1, kDefaultThreadStackBytes};

  explicit SignalWatcher(std::function<void()> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Blocks until SIGINT or SIGTERM arrives (handling installed by a SignalWatcher) or `stop_fd` becomes readable.
// On a signal, logs it and runs `on_signal`.
void HandleSignals(const std::function<void()>& on_signal, int stop_fd);

}  // namespace corvane::utils
